#pragma once
// The layer under a TLS stream: a TCP socket that, once told to gather, keeps what the stream
// writes and sends it when flushed. The stream writes each record (16 KiB at most) on its own, so
// without it a chunk of many records costs a send and a completion per record; gathered, it costs
// one of each. Until then (during the handshake) writes go straight to the socket.
//
// Gathered bytes leave only with a flush, in the order the stream wrote them, whichever operation
// wrote them (a write, or a read that answered the peer). One flush at a time; the stream's own
// writes may go on while it runs, into the next gathering.

#include <boost/asio/buffer.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <string>
#include <utility>

class CGatheringSocket {
public:
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type::lowest_layer_type;
    using executor_type = next_layer_type::executor_type;

    explicit CGatheringSocket(next_layer_type socket) : m_socket(std::move(socket)) {}

    executor_type get_executor() { return m_socket.get_executor(); }
    lowest_layer_type& lowest_layer() { return m_socket.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return m_socket.lowest_layer(); }

    // From now on writes are kept until Flush.
    void StartGathering() { m_bGathering = true; }

    template <typename MutableBuffers, typename Handler>
    void async_read_some(const MutableBuffers& buffers, Handler&& handler)
    {
        m_socket.async_read_some(buffers, std::forward<Handler>(handler));
    }

    // Gathering, it takes the bytes at once; the handler still runs later, as for any write.
    template <typename ConstBuffers, typename Handler>
    void async_write_some(const ConstBuffers& buffers, Handler handler)
    {
        if (!m_bGathering) {
            m_socket.async_write_some(buffers, std::move(handler));
            return;
        }
        std::size_t nTaken = 0;
        for (auto next = boost::asio::buffer_sequence_begin(buffers); next != boost::asio::buffer_sequence_end(buffers);
             ++next) {
            const boost::asio::const_buffer buffer(*next);
            m_gathered.append(static_cast<const char*>(buffer.data()), buffer.size());
            nTaken += buffer.size();
        }
        auto executor = boost::asio::get_associated_executor(handler, m_socket.get_executor());
        boost::asio::post(executor, [handler = std::move(handler), nTaken]() mutable {
            handler(boost::system::error_code(), nTaken);
        });
    }

    // Sends everything gathered so far; onSent(error) runs when it is out.
    template <typename Handler>
    void Flush(Handler onSent)
    {
        m_sending.swap(m_gathered);
        m_gathered.clear();
        boost::asio::async_write(m_socket, boost::asio::buffer(m_sending),
                                 [onSent = std::move(onSent)](const boost::system::error_code& error,
                                                              std::size_t) mutable { onSent(error); });
    }

private:
    next_layer_type m_socket;
    bool m_bGathering = false;
    std::string m_gathered;  // written by the stream, not yet flushed
    std::string m_sending;   // the flush in flight
};
