/*
 * Checks SeparatorOfFormat, which finds the separator between numeric fields of a strftime date or
 * time format. It sees through flags, the O modifier and the composite conversions, and returns
 * the given default when there is no ASCII separator. It also checks FormatStamp and FormatMonth,
 * which build the log stamp and the file name's month part.
 */
#include <gtest/gtest.h>

#include "common/LogText.h"

namespace {

TEST(LogText, SeparatorOfLocaleFormats) {
    const std::pair<const char*, char> cases[] = {
        {"%m/%d/%y", '/'},  // C, POSIX
        {"%d/%m/%Y", '/'},  // pt_BR
        {"%d.%m.%Y", '.'},  // de_DE
        {"%Y-%m-%d", '-'},  // sv_SE
        {"%e/%m/%Y", '/'},
        {"%-d.%-m.%Y", '.'},
        {"%Od-%Om", '-'},
        {"%F", '-'},
        {"%D", '/'},
        {"%H:%M:%S", ':'},
        {"%T", ':'},        // de_DE, pt_BR time
        {"%H.%M.%S", '.'},  // fi_FI time
        {"%Y\xE5\xB9\xB4%m\xE6\x9C\x88", '#'},  // ja_JP: no ASCII separator
        {"%d %b %Y", '#'},
        {"", '#'},
        {"%", '#'},
        {"%d%%", '#'},
    };
    for (auto [format, expected] : cases) EXPECT_EQ(common::SeparatorOfFormat(format, '#'), expected) << format;
}

TEST(LogText, StampAndMonth) {
    std::tm t{};
    t.tm_year = 2024 - 1900, t.tm_mon = 0, t.tm_mday = 5, t.tm_hour = 7, t.tm_min = 3, t.tm_sec = 9;
    // Default separators give '/' for the date and ':' for the time. The pair overrides both, as
    // the next line shows.
    EXPECT_EQ(common::FormatStamp(t, {}), "05/01/2024 07:03:09");
    EXPECT_EQ(common::FormatStamp(t, {'.', '.'}), "05.01.2024 07.03.09");
    EXPECT_EQ(common::FormatMonth(t), "012024");
}

}  // namespace
