// Private to the HTTP layer: the request parser over Beast's basic_parser.
// It keeps the fields in arrival order, counts them against the field limit,
// refuses a second Host field (400) and any transfer coding but a lone
// "chunked" (501), stops once the head is whole (the connection checks it
// before it lets the parser go on into the body), and holds the body to the
// body limit however it is framed (a chunk header that alone exceeds the
// limit is refused before any of it is read; a declared length is the
// connection's to refuse, after its access check).
#pragma once

#include "text.h"
#include "vx/http/server.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace vx::http::detail {

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    RequestParser(const Params& p, const std::string& peer) : max_fields_(p.max_fields), max_body_(p.max_body_bytes) {
        header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(p.max_head_bytes, UINT32_MAX)));
        body_limit(boost::none);  // on_body_init_impl holds it, once the head has been let through
        eager(false);
        request_.peer = peer;
    }
    Request take() { return std::move(request_); }
    const Request& request() const { return request_; }
    // Once the head is whole: the body's bytes announced so far, its length or
    // the sizes of the chunks begun.
    std::uint64_t announced() const { return content_length().value_or(chunked_); }
    // The status a refused head is answered with when its fields decide it
    // (0: the error's own status).
    unsigned refusal() const { return refusal_; }

private:
    using error_code = boost::system::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                         error_code&) override {
        request_.method.assign(method.data(), method.size());
        request_.target.assign(target.data(), target.size());
        request_.version = version;
    }
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override {
        if (request_.fields.size() >= max_fields_) {
            ec = boost::beast::http::error::header_limit;
            return;
        }
        const std::string_view n(name.data(), name.size()), v(value.data(), value.size());
        if (iequals(n, "Host") && std::exchange(host_seen_, true)) {
            refusal_ = 400;  // which of two hosts is meant cannot be told
            ec = boost::beast::http::error::bad_field;
            return;
        }
        if (iequals(n, "Transfer-Encoding") && (std::exchange(coding_seen_, true) || !iequals(trim(v), "chunked"))) {
            refusal_ = 501;  // a coding this server does not decode
            ec = boost::beast::http::error::bad_transfer_encoding;
            return;
        }
        request_.fields.push_back({std::string(n), std::string(v)});
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
        if (length && *length > max_body_) ec = boost::beast::http::error::body_limit;
        else if (length) request_.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
    }
    size_t on_body_impl(string_view s, error_code& ec) override { return append(s, ec); }
    void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override {
        if (size > max_body_ - request_.body.size()) ec = boost::beast::http::error::body_limit;
        else chunked_ += size;
    }
    size_t on_chunk_body_impl(std::uint64_t, string_view s, error_code& ec) override { return append(s, ec); }
    void on_finish_impl(error_code&) override {}

    size_t append(string_view s, error_code& ec) {
        if (s.size() > max_body_ - request_.body.size()) {
            ec = boost::beast::http::error::body_limit;
            return 0;
        }
        request_.body.append(s.data(), s.size());
        return s.size();
    }

    std::size_t max_fields_;
    std::uint64_t max_body_;
    std::uint64_t chunked_ = 0;
    Request request_;
    bool host_seen_ = false, coding_seen_ = false;
    unsigned refusal_ = 0;
};

}  // namespace vx::http::detail
