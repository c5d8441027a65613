#include "data_path.hpp"

#include <pthread.h>

namespace client {

DataPathThread::DataPathThread()
    : context_(1), work_(boost::asio::make_work_guard(context_)), thread_([this] {
        ::pthread_setname_np(::pthread_self(), "quarro-data");
        context_.run();
      }) {}

DataPathThread::~DataPathThread() {
  // Without the guard, run() returns once the stopped tasks have unwound.
  work_.reset();
  thread_.join();
}

}  // namespace client
