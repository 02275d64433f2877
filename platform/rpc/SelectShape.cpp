/*
 * Finds the table a SELECT statement reads from by tokenizing the SQL and taking the name after
 * the statement's own FROM. Tokenize drops whitespace and comments, keeps quoted text as single
 * tokens, upper-cases words and tags each token with its parenthesis depth. ParseSelectShape uses
 * depth 0 to pass over FROM inside function calls and subqueries.
 */
#include "platform/rpc/SelectShape.h"

#include <cctype>
#include <vector>

namespace rpc {

namespace {

struct Token {
    enum Kind { Word, Quoted, Literal, Punct } kind;
    std::string text;  // Word: upper-cased; Quoted: without the quotes
    // The number of parentheses open around the token; a "(" and its ")" carry the same depth.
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
            // An unclosed block comment runs to the end of the text.
            i = end == std::string::npos ? n : end + 2;
        } else if (c == '\'' || c == '"') {
            std::string text;
            ++i;
            while (i < n) {
                // A doubled quote inside a quoted token stands for one quote, so 'it''s' gives
                // it's. An unclosed quote takes the rest of the text.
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
            // Decrementing before the push and incrementing after it gives ")" the same depth as
            // its "(".
            if (c == ')') --depth;
            out.push_back({Token::Punct, std::string(1, c), depth});
            if (c == '(') ++depth;
            ++i;
        }
    }
    return out;
}

bool IsWord(const Token& t, const char* w) { return t.kind == Token::Word && t.text == w; }
bool IsName(const Token& t) { return t.kind == Token::Word || t.kind == Token::Quoted; }

}  // namespace

std::optional<SelectShape> ParseSelectShape(const std::string& sql) {
    std::vector<Token> t = Tokenize(sql);
    std::size_t i = 0;
    while (i < t.size() && !(t[i].depth == 0 && IsWord(t[i], "SELECT"))) ++i;
    // FROM inside parentheses (EXTRACT, SUBSTRING, TRIM, subqueries) is not the statement's.
    while (i < t.size() && !(t[i].depth == 0 && IsWord(t[i], "FROM"))) ++i;
    // No statement-level FROM, or one followed by a literal, punctuation or nothing, gives no
    // shape. For SELECT EXTRACT(YEAR FROM d) FROM orders, the inner FROM sits at depth 1 and the
    // result is ORDERS, while a quoted "Orders" keeps its case.
    if (i + 1 >= t.size() || !IsName(t[i + 1])) return std::nullopt;
    return SelectShape{t[i + 1].text};
}

}  // namespace rpc
