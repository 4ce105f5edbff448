// The token-level JSON writer and reader under vx::json::parse/write and the
// record codec. Most code never uses these directly: use vx/json.h for values
// and vx/record.h for records. The reader reports failures the way the record
// codec needs them: first failure wins, with the byte position it belongs to.
#pragma once

#include "vx/json.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace vx::json {

// Appends JSON text to `out`, compact or pretty. Containers are written with
// a Level per open bracket so that the pretty layout knows emptiness.
class Writer {
public:
    explicit Writer(bool pretty) : pretty_(pretty) {}

    struct Level {
        bool empty = true;
    };

    void null() { out_.append("null", 4); }
    void boolean(bool b) {
        if (b) out_.append("true", 4);
        else out_.append("false", 5);
    }
    void u64(uint64_t v);
    void i64(int64_t v);
    void f64(double v);
    void f32(float v);
    void string(std::string_view s);
    void value(const Json& v);

    Level begin_array() {
        out_.push_back('[');
        ++depth_;
        return {};
    }
    void element(Level& l) {
        if (pretty_) return next_line(l);
        if (!l.empty) out_.push_back(',');
        l.empty = false;
    }
    void end_array(Level& l) {
        --depth_;
        if (pretty_ && !l.empty) newline();
        out_.push_back(']');
    }
    Level begin_object() {
        out_.push_back('{');
        ++depth_;
        return {};
    }
    void key(Level& l, std::string_view k) {
        element(l);
        string(k);
        colon();
    }
    // `piece` is `,"key": `: the key written as a JSON string between the
    // comma that may come before it and the colon and space after it, so
    // that a compact key goes out in one append.
    void record_key(Level& l, std::string_view piece) {
        if (pretty_) {
            next_line(l);
            out_.append(piece.substr(1));
            return;
        }
        const size_t skip = l.empty ? 1 : 0;
        l.empty = false;
        out_.append(piece.substr(skip, piece.size() - 1 - skip));
    }
    void end_object(Level& l) {
        --depth_;
        if (pretty_ && !l.empty) newline();
        out_.push_back('}');
    }

    std::string& out() { return out_; }
    std::string take() { return std::move(out_); }

private:
    void colon() {
        if (pretty_) out_.append(": ", 2);
        else out_.push_back(':');
    }
    // Pretty: the comma after an earlier element, the line feed and the
    // indent, in one piece.
    void next_line(Level& l);
    void newline();

    std::string out_;
    bool pretty_;
    int depth_ = 0;
};

// Reads JSON text token by token. Every operation returns false once a
// failure is recorded; the first failure is kept. A failure raised by a
// record reader (wrong type, missing field) starts without a position and
// gets the current one from fix().
class Reader {
public:
    explicit Reader(std::string_view text) : p_(text.data()), n_(text.size()) {}

    struct Number {
        enum Kind { U64, I64, F64 } kind = U64;
        uint64_t u = 0;
        int64_t i = 0;
        double f = 0;
    };

    // Next byte after whitespace, or -1 at the end.
    int peek_ws() {
        while (pos_ < n_) {
            char c = p_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++pos_;
        }
        return -1;
    }
    void eat() { ++pos_; }
    size_t pos() const { return pos_; }

    // Scalars; the reader is at the token's first byte (after whitespace).
    bool parse_ident(const char* rest);                 // first byte already eaten
    bool parse_string(std::string_view& out);           // opening quote already eaten
    bool parse_number(Number& out);                     // at '-' or a digit
    bool parse_value(Json& out);                        // any value, with depth
    bool skip_value();                                  // any value, validated, not built

    // Containers.
    bool enter();                                       // at '[' or '{', before eating it
    void leave() { ++remaining_depth_; }
    // Sets `more`; false only on failure.
    bool next_element(bool& first, bool& more);
    bool next_key(bool& first, bool& more);            // when more, the reader is at '"'
    bool object_colon();
    bool end_seq();
    bool end_map();
    bool end_enum_map();
    bool finish();                                      // only whitespace may follow

    // Failures. fail_peek positions at the next byte, fail_here at the
    // current one, fail leaves the position to fix().
    bool fail_peek(std::string message);
    bool fail_here(std::string message);
    bool fail(std::string message);
    bool fix();
    // Reads what is at the reader to describe it, then fails with
    // "invalid type: {found}, expected {expected}".
    bool invalid_type(std::string_view expected);
    bool invalid_value_number(const Number& n, std::string_view expected);
    bool invalid_type_number(const Number& n, std::string_view expected);

    bool failed() const { return failed_; }
    ParseError error() const;
    std::string error_text() const { return error().text(); }

private:
    bool set_error(std::string message, size_t index, bool positioned);
    bool parse_string_slow(size_t start, std::string_view& out);
    bool skip_container(char open);

    const char* p_;
    size_t n_;
    size_t pos_ = 0;
    int remaining_depth_ = 128;
    std::string scratch_;
    bool failed_ = false;
    bool positioned_ = false;
    size_t error_index_ = 0;
    std::string message_;
};

// Texts that describe a found value in "invalid type" / "invalid value".
std::string describe_value(const Json& v);
std::string describe_number(const Reader::Number& n);
std::string describe_string(std::string_view s);

}  // namespace vx::json
