#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "ITransferItem.h"

// Writes `bytes` into block `index`'s file of `item` as its download does,
// under the claims it takes, and marks the block finished.
inline void finishBlock(ITransferItem* item, int index, const std::string& bytes) {
    ITransferItem* block = item->childItemAtIndex(static_cast<uint32_t>(index));
    block->preparedTransfer();
    if (FILE* file = block->writeFileHandle()) {
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    } else {
        ADD_FAILURE() << "block " << index << " did not open";
    }
    block->didFinishTransfer();
    block->setDownloadStatus(ITransferItem::DownloadStatusTypeFinished);
    block->release();
}
