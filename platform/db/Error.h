#pragma once
// Database errors: what() carries the server's own message text unchanged.

#include <stdexcept>
#include <string>

namespace db {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message, int gdscode = 0, int sqlcode = 0)
        : std::runtime_error(message), gdscode_(gdscode), sqlcode_(sqlcode) {}

    // First error code of the server's status vector (0 for errors raised by this layer).
    int gdscode() const { return gdscode_; }
    // SQLCODE derived from the status vector (0 for errors raised by this layer).
    int sqlcode() const { return sqlcode_; }

private:
    int gdscode_;
    int sqlcode_;
};

}  // namespace db
