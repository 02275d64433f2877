// Stands in for a service program or net that this build does not make yet: it appends
// its program name and arguments as one line to $STOCKLINK_STANDIN_LOG and ends.

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* log = std::getenv("STOCKLINK_STANDIN_LOG");
    if (!log) return 0;
    std::string line = argv[0];
    line = line.substr(line.rfind('/') + 1);
    for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
    if (FILE* f = std::fopen(log, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
    return 0;
}
