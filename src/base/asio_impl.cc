// The one translation unit that compiles Asio, its TLS layer and Beast
// (BOOST_ASIO_SEPARATE_COMPILATION, BOOST_BEAST_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>

// Beast unmasks a byte at a time, which was 6 % of the server's time on bytes from the client;
// its WebSocket streams use maskCopy (sixteen bytes at a time) instead. Defining the guard of
// Beast's mask.ipp leaves its definitions out, and the two below take their place.
#define BOOST_BEAST_WEBSOCKET_DETAIL_MASK_IPP
#include <boost/beast/src.hpp>
#include <boost/beast/websocket/detail/mask.hpp>

#include "base/mask.h"

namespace boost::beast::websocket::detail {

void prepare_key(prepared_key& prepared, std::uint32_t key) {
  for (int i = 0; i < 4; ++i) prepared[i] = static_cast<unsigned char>(key >> (8 * i));
}

// The key is stateful: after n bytes, the next byte takes key[n % 4].
void mask_inplace(net::mutable_buffer const& b, prepared_key& key) {
  auto* p = static_cast<std::uint8_t*>(b.data());
  vexlin::maskCopy(p, p, b.size(), key);
  std::size_t shift = b.size() % 4;
  prepared_key old = key;
  for (std::size_t i = 0; i < 4; ++i) key[i] = old[(i + shift) % 4];
}

}  // namespace boost::beast::websocket::detail
