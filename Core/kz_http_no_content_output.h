#pragma once
// An HTTP answer that has no content by its status (204): the HTTP
// library's own answers always carry a Content-Length (or a chunked
// Transfer-Encoding), and a 204 may carry neither (RFC 9110 8.6, RFC 9112
// 6.1). This answer writes its status line and fields only.
// Only the HTTP task server's sources include this header (it pulls in the
// HTTP library).

#include <restinio/all.hpp>

namespace KZ {

// The output tag: request->create_response<HttpNoContentOutput>(status).
struct HttpNoContentOutput {};

}  // namespace KZ

namespace restinio {

template <>
class response_builder_t<KZ::HttpNoContentOutput> final
    : public base_response_builder_t<response_builder_t<KZ::HttpNoContentOutput>> {
public:
    using base_type_t = base_response_builder_t<response_builder_t<KZ::HttpNoContentOutput>>;
    using base_type_t::base_type_t;

    response_builder_t(response_builder_t&&) = default;

    // Writes the answer; once only.
    request_handling_status_t done(write_status_cb_t after_written = write_status_cb_t{})
    {
        if (!m_connection) {
            throw_done_must_be_called_once();
        }
        const response_output_flags_t flags{response_parts_attr_t::final_parts,
                                            response_connection_attr(m_header.should_keep_alive())};
        writable_items_container_t parts;
        parts.emplace_back(
            impl::create_header_string(m_header, impl::content_length_field_presence_t::skip_content_length));
        write_group_t group{std::move(parts)};
        group.status_line_size(calculate_status_line_size());
        if (after_written) {
            group.after_write_notificator(std::move(after_written));
        }
        auto connection = std::move(m_connection);
        connection->write_response_parts(m_request_id, flags, std::move(group));
        return request_accepted();
    }
};

}  // namespace restinio
