#include "platform/rpc/SelectShape.h"

#include <cctype>

namespace rpc {

namespace {

struct Token {
    enum Kind { Word, Quoted, Literal, Punct } kind;
    std::string text;  // Word: upper-cased; Quoted: without the quotes
    int depth;
};

std::vector<Token> Tokenize(const std::string& s) {
    std::vector<Token> out;
    int depth = 0;
    std::size_t i = 0, n = s.size();
    while (i < n) {
        char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '-' && i + 1 < n && s[i + 1] == '-') {
            while (i < n && s[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            auto end = s.find("*/", i + 2);
            i = end == std::string::npos ? n : end + 2;
        } else if (c == '\'' || c == '"') {
            std::string text;
            ++i;
            while (i < n) {
                if (s[i] == c) {
                    if (i + 1 < n && s[i + 1] == c) {
                        text.push_back(c);
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                text.push_back(s[i++]);
            }
            out.push_back({c == '"' ? Token::Quoted : Token::Literal, text, depth});
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$') {
            std::string text;
            while (i < n && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_' || s[i] == '$'))
                text.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(s[i++]))));
            out.push_back({Token::Word, text, depth});
        } else {
            if (c == ')') --depth;
            out.push_back({Token::Punct, std::string(1, c), depth});
            if (c == '(') ++depth;
            ++i;
        }
    }
    return out;
}

bool IsWord(const Token& t, const char* w) { return t.kind == Token::Word && t.text == w; }
bool IsPunct(const Token& t, char c) { return t.kind == Token::Punct && t.text.size() == 1 && t.text[0] == c; }
bool IsName(const Token& t) { return t.kind == Token::Word || t.kind == Token::Quoted; }

// The source column of one select item, or nullopt for an expression.
std::optional<std::string> SourceColumn(std::vector<Token> item, bool& star) {
    // Drop "AS alias" or a bare trailing alias.
    if (item.size() >= 3 && IsWord(item[item.size() - 2], "AS") && IsName(item.back())) {
        item.resize(item.size() - 2);
    } else if (item.size() >= 2 && IsName(item.back()) && IsName(item[item.size() - 2])) {
        item.pop_back();
    }
    if (item.size() == 1 && IsPunct(item[0], '*')) {
        star = true;
        return std::nullopt;
    }
    if (item.size() == 3 && IsName(item[0]) && IsPunct(item[1], '.') && IsPunct(item[2], '*')) {
        star = true;
        return std::nullopt;
    }
    if (item.size() == 1 && IsName(item[0])) return item[0].text;
    if (item.size() == 3 && IsName(item[0]) && IsPunct(item[1], '.') && IsName(item[2])) return item[2].text;
    return std::nullopt;
}

}  // namespace

std::optional<SelectShape> ParseSelectShape(const std::string& sql) {
    std::vector<Token> t = Tokenize(sql);
    std::size_t i = 0;
    while (i < t.size() && !(t[i].depth == 0 && IsWord(t[i], "SELECT"))) ++i;
    if (i == t.size()) return std::nullopt;
    ++i;
    for (;;) {
        if (i < t.size() && (IsWord(t[i], "FIRST") || IsWord(t[i], "SKIP"))) {
            i += 2;  // FIRST n, SKIP n (a parenthesized count is one more token group)
            if (i - 1 < t.size() && IsPunct(t[i - 1], '(')) {
                while (i < t.size() && !(IsPunct(t[i], ')') && t[i].depth == 0)) ++i;
                ++i;
            }
        } else if (i < t.size() && (IsWord(t[i], "DISTINCT") || IsWord(t[i], "ALL"))) {
            ++i;
        } else {
            break;
        }
    }
    SelectShape shape;
    std::vector<std::vector<Token>> items(1);
    for (; i < t.size(); ++i) {
        if (t[i].depth == 0 && IsWord(t[i], "FROM")) break;
        if (t[i].depth == 0 && IsPunct(t[i], ','))
            items.emplace_back();
        else
            items.back().push_back(t[i]);
    }
    if (i + 1 >= t.size() || !IsName(t[i + 1])) return std::nullopt;
    shape.Table = t[i + 1].text;
    bool readable = true;
    for (auto& item : items) {
        if (item.empty()) readable = false;
        bool star = false;
        auto column = SourceColumn(std::move(item), star);
        if (star) readable = false;
        shape.Items.push_back(std::move(column));
    }
    if (!readable) shape.Items.clear();
    return shape;
}

}  // namespace rpc
