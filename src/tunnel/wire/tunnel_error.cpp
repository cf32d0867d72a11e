#include "tunnel/wire/tunnel_error.h"

namespace velk::tunnel {

std::string TunnelError::to_string() const {
  switch (kind_) {
    case Kind::Config: return "tunnel configuration error: " + detail_;
    case Kind::Handshake: return "tunnel handshake failed: " + detail_;
    case Kind::Proxy: return "tunnel proxy error: " + detail_;
  }
  return detail_;
}

}  // namespace velk::tunnel
