#include <quorvane/dns/resolver.hpp>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

extern "C" {
#include <ares.h>
#include <arpa/nameser.h>
#include <poll.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace quorvane::dns {

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// What a finished query leaves behind: the c-ares status and, on success, the raw answer.
struct Answer {
    int status = ARES_ECANCELLED;
    bool configuration = false;  // the status comes from setting up the channel, not from the query
    std::vector<unsigned char> bytes;
};

void init_library_once() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

DnsError error_for(const Answer& answer, std::string_view name) {
    const int status = answer.status;
    const std::string n(name);
    if (answer.configuration) {
        return {DnsError::Code::bad_configuration,
                std::string("Unusable DNS configuration (") + ares_strerror(status) + ")"};
    }
    switch (status) {
        case ARES_ENOTFOUND:
            return {DnsError::Code::no_such_name, "No such DNS name: " + n};
        case ARES_ETIMEOUT:
            return {DnsError::Code::timed_out, "DNS query timed out: " + n};
        case ARES_ESERVFAIL:
        case ARES_EREFUSED:
        case ARES_ENOTIMP:
        case ARES_EFORMERR:
            return {DnsError::Code::server_failure, "DNS server failed to answer: " + n};
        case ARES_ECONNREFUSED:
            return {DnsError::Code::connection_failed, "Could not reach a DNS server: " + n};
        case ARES_EBADRESP:
            return {DnsError::Code::bad_answer, "Malformed DNS answer: " + n};
        case ARES_EBADNAME:
            return {DnsError::Code::bad_name, "Invalid DNS name: " + n};
        case ARES_ECANCELLED:
        case ARES_EDESTRUCTION:
            return {DnsError::Code::cancelled, "DNS query cancelled: " + n};
        default:
            return {DnsError::Code::failed, "DNS query failed: " + n + " (" + ares_strerror(status) + ")"};
    }
}

// One socket of the channel, watched for what c-ares asked last. The descriptor never owns the socket:
// c-ares closes it, after telling us (both interests false), and we release it first.
struct Watch {
    Watch(const Strand& strand, ares_socket_t fd) : descriptor(strand, fd) {}
    asio::posix::stream_descriptor descriptor;
    bool want_read = false;
    bool want_write = false;
    bool reading = false;  // a read wait is pending
    bool writing = false;  // a write wait is pending
    bool closed = false;
};

// One query on its own channel. Every touch of the channel happens on `strand_`. Pending waits hold the
// lookup alive; the awaiting coroutine does not, so that destroying the runtime with a query in flight
// frees everything.
class Lookup : public std::enable_shared_from_this<Lookup> {
  public:
    using Done = std::move_only_function<void(Answer)>;

    explicit Lookup(Strand strand) : strand_(std::move(strand)), timer_(strand_) {}
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    ~Lookup() {
        finished_ = true;
        if (channel_ != nullptr) ares_destroy(channel_);
        release_all();
    }

    // Creates the channel; an ARES_* status.
    int init(const ResolverOptions& options) {
        ares_options opts{};
        opts.sock_state_cb = &Lookup::on_socket_state;
        opts.sock_state_cb_data = this;
        opts.timeout = static_cast<int>(
            std::max<std::int64_t>(1, options.timeout.count()));  // 0 would mean c-ares's default
        opts.tries = options.attempts < 1 ? 1 : options.attempts;
        const int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS;
        // Without this flag c-ares 1.18 moves on after SERVFAIL, REFUSED or NOTIMP and, once out of
        // servers, reports the query as "connection refused", which would tell a caller that nobody
        // answered when a server did. With it the first server's refusal is the answer.
        opts.flags = ARES_FLAG_NOCHECKRESP;
        if (int status = ares_init_options(&channel_, &opts, mask); status != ARES_SUCCESS) {
            channel_ = nullptr;
            return status;
        }
        if (options.servers.empty()) return ARES_SUCCESS;
        std::vector<ares_addr_port_node> nodes(options.servers.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const auto& server = options.servers[i];
            auto& node = nodes[i];
            node.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
            node.udp_port = server.port();
            node.tcp_port = server.port();
            if (server.address().is_v4()) {
                node.family = AF_INET;
                const auto bytes = server.address().to_v4().to_bytes();
                std::memcpy(&node.addr.addr4, bytes.data(), bytes.size());
            } else {
                node.family = AF_INET6;
                const auto bytes = server.address().to_v6().to_bytes();
                std::memcpy(&node.addr.addr6, bytes.data(), bytes.size());
            }
        }
        return ares_set_servers_ports(channel_, nodes.data());
    }

    // Runs on the strand.
    void start(std::string name, int type, Done done) {
        done_ = std::move(done);
        ares_query(channel_, name.c_str(), ns_c_in, type, &Lookup::on_answer, this);
        settle();
    }

    // Runs on the strand: the awaiting coroutine was cancelled.
    void cancel() {
        if (finished_) return;
        ares_cancel(channel_);  // reports ARES_ECANCELLED to on_answer at once
        settle();
    }

  private:
    static void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
        auto* self = static_cast<Lookup*>(arg);
        if (self->answered_) return;
        self->answered_ = true;
        self->answer_.status = status;
        if (status == ARES_SUCCESS && abuf != nullptr && alen > 0)
            self->answer_.bytes.assign(abuf, abuf + alen);
    }

    static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
        auto* self = static_cast<Lookup*>(data);
        auto it = self->watches_.find(fd);
        if (readable == 0 && writable == 0) {
            if (it != self->watches_.end()) {
                release(*it->second);
                self->watches_.erase(it);
            }
            return;
        }
        if (self->finished_) return;
        if (it == self->watches_.end()) {
            it = self->watches_.emplace(fd, std::make_shared<Watch>(self->strand_, fd)).first;
        }
        it->second->want_read = readable != 0;
        it->second->want_write = writable != 0;
    }

    static void release(Watch& watch) {
        watch.closed = true;
        // Completes its pending waits with operation_aborted and leaves the socket open for c-ares.
        (void)watch.descriptor.release();
    }

    void release_all() {
        for (auto& [fd, watch] : watches_)
            release(*watch);
        watches_.clear();
    }

    void process(ares_socket_t read_fd, ares_socket_t write_fd) {
        if (finished_) return;
        ares_process_fd(channel_, read_fd, write_fd);
        settle();
    }

    // After every call into c-ares: deliver the answer, or watch the sockets and the next time-out.
    void settle() {
        if (answered_) {
            finish();
            return;
        }
        for (auto& [fd, watch] : watches_)
            arm(watch);
        arm_timer();
    }

    void arm(const std::shared_ptr<Watch>& watch) {
        const ares_socket_t fd = watch->descriptor.native_handle();
        auto self = shared_from_this();
        if (watch->want_read && !watch->reading) {
            watch->reading = true;
            watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                         [self, watch, fd](std::error_code ec) {
                                             watch->reading = false;
                                             if (ec || watch->closed) return;
                                             self->process(fd, ARES_SOCKET_BAD);
                                         });
        }
        if (watch->want_write && !watch->writing) {
            watch->writing = true;
            watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                         [self, watch, fd](std::error_code ec) {
                                             watch->writing = false;
                                             if (ec || watch->closed) return;
                                             self->process(ARES_SOCKET_BAD, fd);
                                         });
        }
        // asio's reactor is edge-triggered and a bare wait is not tried speculatively, so an answer
        // that arrived after c-ares drained the socket but before the wait was queued would raise no
        // event. Looking once after queueing closes that gap; a spare wake-up only reads nothing.
        if (watch->want_read) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                asio::post(strand_, [self, watch, fd] {
                    if (!watch->closed) self->process(fd, ARES_SOCKET_BAD);
                });
            }
        }
    }

    void arm_timer() {
        const std::uint64_t generation = ++timer_generation_;
        timeval tv{};
        if (ares_timeout(channel_, nullptr, &tv) == nullptr) {
            timer_.cancel();
            return;
        }
        timer_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
        timer_.async_wait([self = shared_from_this(), generation](std::error_code ec) {
            if (ec || generation != self->timer_generation_) return;
            self->process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // lets c-ares expire or resend
        });
    }

    void finish() {
        if (finished_) return;
        finished_ = true;
        timer_.cancel();
        ares_destroy(channel_);  // closes the sockets, telling on_socket_state
        channel_ = nullptr;
        release_all();
        auto done = std::move(done_);
        if (done) done(std::move(answer_));
    }

    Strand strand_;
    asio::steady_timer timer_;
    ares_channel channel_ = nullptr;
    std::map<ares_socket_t, std::shared_ptr<Watch>> watches_;
    std::uint64_t timer_generation_ = 0;
    bool answered_ = false;
    bool finished_ = false;
    Answer answer_;
    Done done_;
};

// Runs the query and suspends the calling coroutine until its answer; cancelling the coroutine
// cancels the query.
asio::awaitable<Answer> run_query(std::string name, int type, ResolverOptions options) {
    init_library_once();
    auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    auto lookup = std::make_shared<Lookup>(strand);
    if (int status = lookup->init(options); status != ARES_SUCCESS) co_return Answer{status, true, {}};

    auto initiate = [lookup, strand, name = std::move(name), type](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Lookup>(lookup), strand](asio::cancellation_type_t) {
                asio::post(strand, [weak] {
                    if (auto l = weak.lock()) l->cancel();
                });
            });
        }
        auto deliver = [handler = std::move(handler)](Answer answer) mutable {
            auto handler_executor = asio::get_associated_executor(handler);
            asio::post(handler_executor,
                       [handler = std::move(handler), answer = std::move(answer)]() mutable {
                           std::move(handler)(std::move(answer));
                       });
        };
        asio::post(strand, [lookup = std::move(lookup), name = std::move(name), type,
                            deliver = std::move(deliver)]() mutable {
            lookup->start(std::move(name), type, std::move(deliver));
        });
    };
    // The lookup holds this coroutine's handler, so the frame must not hold the lookup: only its pending
    // waits do, and a runtime destroyed mid-query then frees both. `initiate` is named apart from the
    // co_await because GCC 12.2 destroys a lambda written inside a co_await expression twice.
    lookup.reset();
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Answer)>(std::move(initiate),
                                                                                         asio::use_awaitable);
}

std::string name_or_root(const char* host) {
    // c-ares writes the root name as an empty text.
    if (host == nullptr || *host == '\0') return ".";
    std::string out(host);
    while (out.size() > 1 && out.back() == '.')
        out.pop_back();
    return out;
}

}  // namespace

asio::awaitable<std::expected<std::vector<SrvRecord>, DnsError>> query_srv(std::string name,
                                                                           ResolverOptions options) {
    const std::string query_name = name;
    Answer answer = co_await run_query(std::move(name), ns_t_srv, std::move(options));
    if (answer.status == ARES_ENODATA) co_return std::vector<SrvRecord>{};
    if (answer.status != ARES_SUCCESS) co_return std::unexpected(error_for(answer, query_name));

    ares_srv_reply* reply = nullptr;
    const int status =
        ares_parse_srv_reply(answer.bytes.data(), static_cast<int>(answer.bytes.size()), &reply);
    if (status == ARES_ENODATA) co_return std::vector<SrvRecord>{};  // only CNAMEs or other types
    if (status != ARES_SUCCESS) co_return std::unexpected(error_for(Answer{ARES_EBADRESP}, query_name));
    std::vector<SrvRecord> records;
    for (auto* r = reply; r != nullptr; r = r->next) {
        records.push_back({r->priority, r->weight, r->port, name_or_root(r->host)});
    }
    ares_free_data(reply);
    sort_srv_by_priority(records);
    co_return records;
}

asio::awaitable<std::expected<std::vector<MxRecord>, DnsError>> query_mx(std::string name,
                                                                         ResolverOptions options) {
    const std::string query_name = name;
    Answer answer = co_await run_query(std::move(name), ns_t_mx, std::move(options));
    if (answer.status == ARES_ENODATA) co_return std::vector<MxRecord>{};
    if (answer.status != ARES_SUCCESS) co_return std::unexpected(error_for(answer, query_name));

    ares_mx_reply* reply = nullptr;
    const int status =
        ares_parse_mx_reply(answer.bytes.data(), static_cast<int>(answer.bytes.size()), &reply);
    if (status == ARES_ENODATA) co_return std::vector<MxRecord>{};
    if (status != ARES_SUCCESS) co_return std::unexpected(error_for(Answer{ARES_EBADRESP}, query_name));
    std::vector<MxRecord> records;
    for (auto* r = reply; r != nullptr; r = r->next) {
        records.push_back({r->priority, name_or_root(r->host)});
    }
    ares_free_data(reply);
    sort_mx_by_preference(records);
    co_return records;
}

}  // namespace quorvane::dns
