/*
 * Lets tests check what the engine reports. RecordingCallBack appends each callback's arguments to
 * its own list under one mutex, and its getters return copies taken under that lock, so a test can
 * read them while engine threads are still calling in.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "IQNHaulmaster.h"

// Whether one log line names both texts.
inline bool logged(const std::vector<std::string>& lines, const std::string& a,
                   const std::string& b) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        // Both texts must be in the same line; if they appear in two different lines, it does not
        // count.
        return line.find(a) != std::string::npos && line.find(b) != std::string::npos;
    });
}

// Records every callback the engine makes, from whichever thread.
class RecordingCallBack : public IQNHaulmaster_CallBack {
public:
    void onTransferProgress(unsigned int taskID, int progress) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mProgress.emplace_back(taskID, progress);
    }
    void onUniqueItemDidFinished(unsigned int taskID, unsigned int uniqueID) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mFinished.emplace_back(taskID, uniqueID);
    }
    void onWriteTxtLog(const char* tag, const char* text) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mTags.emplace_back(tag);
        mLogs.emplace_back(text);
    }

    std::vector<std::pair<unsigned int, int>> progress() const { return locked(mProgress); }
    std::vector<std::pair<unsigned int, unsigned int>> finished() const {
        return locked(mFinished);
    }
    std::vector<std::string> logs() const { return locked(mLogs); }
    std::vector<std::string> tags() const { return locked(mTags); }
    // Counts the progress, finished and log calls; tags are left out because every log call also
    // adds one tag.
    size_t callCount() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mProgress.size() + mFinished.size() + mLogs.size();
    }

private:
    // The value is copied while the lock is held, so the caller gets a snapshot that later
    // callbacks cannot change.
    template <typename T> T locked(const T& value) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return value;
    }

    // Mutable, so that the const getters can lock it.
    mutable std::mutex mMutex;
    std::vector<std::pair<unsigned int, int>> mProgress;
    std::vector<std::pair<unsigned int, unsigned int>> mFinished;
    std::vector<std::string> mLogs;
    std::vector<std::string> mTags;
};
