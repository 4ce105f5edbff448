// Private to the HTTP layer: the request parser over Beast's basic_parser.
// It keeps the fields in arrival order, counts them against the field limit,
// and holds the body to the body limit however it is framed (a chunk header
// that alone exceeds the limit is refused before any of it is read).
#pragma once

#include "vx/http/server.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace vx::http::detail {

class RequestParser final : public boost::beast::http::basic_parser<true> {
public:
    explicit RequestParser(const Params& p) : max_fields_(p.max_fields), max_body_(p.max_body_bytes) {
        header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(p.max_head_bytes, UINT32_MAX)));
        body_limit(p.max_body_bytes);
        eager(true);
    }
    Request take() { return std::move(request_); }
    const Request& request() const { return request_; }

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
        request_.fields.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
        if (length && *length > max_body_) ec = boost::beast::http::error::body_limit;
        else if (length) request_.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
    }
    size_t on_body_impl(string_view s, error_code& ec) override { return append(s, ec); }
    void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override {
        if (size > max_body_ - request_.body.size()) ec = boost::beast::http::error::body_limit;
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
    Request request_;
};

}  // namespace vx::http::detail
