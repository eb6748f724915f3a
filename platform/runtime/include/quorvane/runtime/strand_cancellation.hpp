#pragma once
// Carrying a caller's cancellation onto a strand. asio's cancellation signals and slots are not
// thread-safe, and the caller may run anywhere: work that runs on a strand binds its cancellation slot
// to a StrandCancellation's signal, and the caller's slot gets a ForwardCancellation, which emits that
// signal on the strand, unless the work has ended meanwhile.

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>

#include <memory>
#include <utility>

namespace quorvane::rt {

struct StrandCancellation {
    asio::cancellation_signal signal;  // emitted on the strand only
    bool finished = false;             // set on the strand once the work is over: nothing left to cancel
};

class ForwardCancellation {
  public:
    ForwardCancellation(std::shared_ptr<StrandCancellation> link, asio::strand<asio::any_io_executor> strand)
        : link_(std::move(link)), strand_(std::move(strand)) {}

    void operator()(asio::cancellation_type_t type) {
        asio::dispatch(strand_, [link = link_, type] {
            if (!link->finished) link->signal.emit(type);
        });
    }

  private:
    std::shared_ptr<StrandCancellation> link_;
    asio::strand<asio::any_io_executor> strand_;
};

}  // namespace quorvane::rt
