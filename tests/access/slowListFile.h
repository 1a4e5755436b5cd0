#pragma once
// Shared by the list tests: a save whose write cannot finish yet (a pipe where it writes its temporary file).

#include "util/fileUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace listTest {

// Starts save while its temporary file is a pipe that nobody reads, and runs probe meanwhile.
// True when probe ended within two seconds, so it did not wait for the stuck write.
inline bool probeEndsWhileSaveWrites(const std::string &file, const std::function<void()> &save,
                                     const std::function<void()> &probe) {
    const std::string temporary = fileUtil::temporaryName(file);
    if (::mkfifo(temporary.c_str(), 0600) != 0)
        return false;
    std::thread saver(save);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // time for the save to reach the pipe
    auto probed = std::async(std::launch::async, probe);
    const bool ended = probed.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    const int reader = ::open(temporary.c_str(), O_RDONLY | O_NONBLOCK); // lets the save go on
    probed.wait();
    saver.join();
    if (reader >= 0)
        ::close(reader);
    ::unlink(temporary.c_str());
    return ended;
}

} // namespace listTest
