#pragma once

// The process's standard input, output and error (descriptors 0 to 2).
class ZoStandardDescriptors {
public:
    ZoStandardDescriptors() = delete;

    // Opens each of them that is closed on /dev/null, so that no file opened
    // later takes its place and receives what is meant for the stream.
    // Called before anything else is opened. False when one stays closed.
    static bool openClosedOnNullDevice();
};
