// Writes one log line as a program would: log_once <folder> <prefix> <text>.
#include <cstdio>
#include <exception>

#include "common/DoSaveLog.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: log_once <folder> <prefix> <text>\n");
        return 2;
    }
    try {
        common::SetLogFolder(argv[1]);
        common::SetLogPrefix(argv[2]);
        common::DoSaveLog(argv[3]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
