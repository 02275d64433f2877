/*
 * Rewrites an SQL text so each :NAME parameter becomes a '?' marker, and records the distinct
 * names and which name each marker refers to. Scanner holds the text and a cursor. Its
 * SkipQuotedOrComment copies a whole literal, quoted identifier or comment to the output, so
 * nothing inside one is read as a parameter. LeadingWords reuses the scanner to read the first two
 * keywords. ParseSql uses them to pass DDL through untouched and, in EXECUTE BLOCK, to stop
 * finding parameters at the top-level AS.
 */
#include "platform/db/SqlParams.h"

#include <cctype>
#include <strings.h>

namespace db {
namespace {

// The casts to unsigned char keep bytes above 0x7F from reaching the <cctype> functions as
// negative values.
bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IdentChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}
// The length check comes first, so strncasecmp only compares views of equal length and needs no
// terminator.
bool Same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    // Copies what follows i_ while it is a literal or a comment; true when it was one.
    bool SkipQuotedOrComment(std::string& out) {
        // Requires i_ < s_.size(). A literal that is never closed runs to the end of the text.
        char c = s_[i_];
        if (c == '\'' || c == '"') {
            size_t j = i_ + 1;
            while (j < s_.size()) {
                if (s_[j] == c) {
                    // A doubled quote is an escaped quote, so 'it''s' stays one literal.
                    if (j + 1 < s_.size() && s_[j + 1] == c) { j += 2; continue; }  // doubled quote
                    ++j;
                    break;
                }
                ++j;
            }
            if (j > s_.size()) j = s_.size();
            out.append(s_.substr(i_, j - i_));
            i_ = j;
            return true;
        }
        if (c == '-' && i_ + 1 < s_.size() && s_[i_ + 1] == '-') {
            size_t j = s_.find('\n', i_);
            j = j == std::string_view::npos ? s_.size() : j;
            out.append(s_.substr(i_, j - i_));
            i_ = j;
            return true;
        }
        if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
            size_t j = s_.find("*/", i_ + 2);
            j = j == std::string_view::npos ? s_.size() : j + 2;
            out.append(s_.substr(i_, j - i_));
            i_ = j;
            return true;
        }
        return false;
    }

    std::string_view s_;
    size_t i_ = 0;
};

// First two words outside comments, upper-cased.
void LeadingWords(std::string_view sql, std::string& w1, std::string& w2) {
    Scanner sc(sql);
    std::string sink;
    std::string* target = &w1;
    while (sc.i_ < sql.size()) {
        char c = sql[sc.i_];
        if (std::isspace(static_cast<unsigned char>(c))) { ++sc.i_; continue; }
        // Only comments are skipped here. A leading quote fails IdentStart below and ends the
        // search.
        if (c != '\'' && c != '"' && sc.SkipQuotedOrComment(sink)) continue;
        if (!IdentStart(c)) return;
        size_t j = sc.i_;
        while (j < sql.size() && IdentChar(sql[j])) ++j;
        for (size_t k = sc.i_; k < j; ++k)
            target->push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[k]))));
        sc.i_ = j;
        if (target == &w2) return;
        target = &w2;
    }
}

}  // namespace

ParsedSql ParseSql(std::string_view sql) {
    ParsedSql r;
    std::string w1, w2;
    LeadingWords(sql, w1, w2);
    // DDL is returned verbatim with no names, so any colons in it stay as written.
    if (w1 == "CREATE" || w1 == "ALTER" || w1 == "RECREATE" || w1 == "DROP") {
        r.sql = sql;
        return r;
    }
    const bool block = w1 == "EXECUTE" && w2 == "BLOCK";
    bool params = true;
    // Tracks parenthesis depth, so an AS inside the input list, as in CAST(:x AS INTEGER), does
    // not end parameter recognition.
    int depth = 0;

    Scanner sc(sql);
    r.sql.reserve(sql.size());
    while (sc.i_ < sql.size()) {
        if (sc.SkipQuotedOrComment(r.sql)) continue;
        char c = sql[sc.i_];
        if (IdentStart(c)) {
            size_t j = sc.i_;
            while (j < sql.size() && IdentChar(sql[j])) ++j;
            std::string_view word = sql.substr(sc.i_, j - sc.i_);
            // Only the whole word Q, in either case, directly followed by a quote starts this
            // literal; a longer word such as QTY does not. For example, q'{it's}' ends at the
            // first '}' that is followed by a quote.
            if (Same(word, "Q") && j + 1 < sql.size() && sql[j] == '\'') {
                // q'<...>' literal: ends at the closing delimiter followed by a quote
                char open = sql[j + 1];
                char close = open == '(' ? ')' : open == '[' ? ']' : open == '{' ? '}'
                           : open == '<' ? '>' : open;
                size_t k = j + 2;
                while (k + 1 < sql.size() && !(sql[k] == close && sql[k + 1] == '\'')) ++k;
                k = k + 1 < sql.size() ? k + 2 : sql.size();
                r.sql.append(sql.substr(sc.i_, k - sc.i_));
                sc.i_ = k;
                continue;
            }
            // Once cleared, params stays false for the rest of the text.
            if (block && depth == 0 && Same(word, "AS")) params = false;  // PSQL body follows
            r.sql.append(word);
            sc.i_ = j;
            continue;
        }
        if (c == '(') ++depth;
        if (c == ')') --depth;
        // The colon must be followed by an identifier start, so '::' or ':1' is copied unchanged.
        if (c == ':' && params && sc.i_ + 1 < sql.size() && IdentStart(sql[sc.i_ + 1])) {
            size_t j = sc.i_ + 1;
            while (j < sql.size() && IdentChar(sql[j])) ++j;
            std::string name(sql.substr(sc.i_ + 1, j - sc.i_ - 1));
            size_t index = 0;
            while (index < r.names.size() && !Same(r.names[index], name)) ++index;
            if (index == r.names.size()) r.names.push_back(name);
            r.positions.push_back(index);
            r.sql.push_back('?');
            sc.i_ = j;
            continue;
        }
        r.sql.push_back(c);
        ++sc.i_;
    }
    return r;
}

}  // namespace db
