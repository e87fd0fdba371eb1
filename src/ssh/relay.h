#pragma once
// The bounded, non-blocking relay between an SSH channel and a local stream socket: what carries
// hop k+1 of a jump route over a direct-tcpip channel of hop k (and a forwarded connection over
// its channel). It runs on the connection's I/O thread and never blocks: each direction holds at
// most kRelayBufferBytes; a full buffer stops reading that direction's source (the channel's
// window stays closed, the socket stays unread) until the other side takes the bytes.
//
// End of stream travels both ways: end of file on the socket becomes the channel's EOF once the
// bytes before it are sent, and the channel's EOF becomes a write shutdown of the socket. The relay
// is finished when both directions have ended, when the peer closed the channel and everything it
// sent was written, or when either side failed.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ssh {

inline constexpr std::size_t kRelayBufferBytes = 256 * 1024;

// The I/O a relay performs; the connection implements it over libssh and the socket, tests over
// fakes.
class RelayIo {
 public:
  struct Result {
    enum class Status { Ok, WouldBlock, Eof, Error };
    Status status = Status::Ok;
    std::size_t bytes = 0;
  };
  virtual ~RelayIo() = default;
  // Bytes the channel's peer accepts now (its window).
  virtual std::size_t channel_window() = 0;
  // Writes at most the window; gives how many bytes were taken (none while a key exchange is
  // running), or -1 when the channel takes nothing more (its peer has closed it, or the transport
  // failed).
  virtual std::ptrdiff_t channel_write(const std::uint8_t* data, std::size_t size) = 0;
  virtual bool channel_send_eof() = 0;
  virtual Result socket_read(std::uint8_t* data, std::size_t size) = 0;
  virtual Result socket_write(const std::uint8_t* data, std::size_t size) = 0;
  virtual void socket_shutdown_write() = 0;
};

class Relay {
 public:
  explicit Relay(std::size_t bound = kRelayBufferBytes) : bound_(bound) {}

  // Bytes that arrived on the channel; returns how many were taken. With nothing queued for the
  // socket they are written to it at once, and only what it does not take is copied into the
  // buffer (at most channel_room()): a relay whose client keeps up holds no bytes of its own.
  std::size_t from_channel(RelayIo& io, const std::uint8_t* data, std::size_t size);
  // Bytes already taken out of libssh, or the preface the owner gives for the socket: all of them
  // are kept, even past the bound (the connection reads at most channel_room(), so only a fault
  // would go past it), unless the relay has failed.
  void from_channel_whole(const std::uint8_t* data, std::size_t size) {
    if (!failed_) to_socket_.append(data, size);
  }
  std::size_t channel_room() const { return bound_ - to_socket_.size(); }
  void channel_eof() { channel_eof_ = true; }
  void channel_closed() { channel_closed_ = true; }

  // Moves bytes in both directions as far as they go without blocking.
  void pump(RelayIo& io);

  // Readiness the relay waits for on the socket.
  bool wants_socket_read() const {
    return !failed_ && !socket_eof_ && !channel_closed_ && !channel_refused_ && to_channel_.size() < bound_;
  }
  bool wants_socket_write() const { return !failed_ && !to_socket_.empty(); }
  bool finished() const;
  bool failed() const { return failed_; }

 private:
  // A byte queue that is consumed from the front.
  struct Buffer {
    std::vector<std::uint8_t> bytes;
    std::size_t head = 0;
    std::size_t size() const { return bytes.size() - head; }
    bool empty() const { return size() == 0; }
    const std::uint8_t* data() const { return bytes.data() + head; }
    void append(const std::uint8_t* data, std::size_t n) { bytes.insert(bytes.end(), data, data + n); }
    void consume(std::size_t n);
  };

  void pump_to_socket(RelayIo& io);
  void pump_to_channel(RelayIo& io);

  std::size_t bound_;
  Buffer to_socket_;
  Buffer to_channel_;
  bool channel_eof_ = false;
  bool channel_closed_ = false;
  bool channel_refused_ = false;  // a write to the channel failed: its peer closed it
  bool socket_eof_ = false;
  bool socket_shut_ = false;
  bool eof_sent_ = false;
  bool failed_ = false;
};

}  // namespace ssh
