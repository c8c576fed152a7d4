#pragma once
// Signalling to Janus carries tokens, room secrets and keys, so it goes encrypted (https, wss) to
// anything but this machine; a private CA can be trusted in place of the system's. Shared by the
// engine's transports and the reference room service.
#include <optional>
#include <string>
#include <string_view>

typedef struct _SoupSession SoupSession;

namespace platform::tls {

// Whether `host` (a name or an address, IPv6 with or without brackets) is this machine: localhost,
// 127.0.0.0/8, ::1.
bool isLoopbackHost(std::string_view host);

// Why `url` may not be used unless insecure signalling is allowed: it is plain http or ws to a host
// that is not loopback. None for https, wss and loopback ones (and for what is not such a URL).
std::optional<std::string> plainToRemoteHost(const std::string& url);

// From now on `session` trusts only the certificate authorities in the PEM file `caFile`; an
// empty name keeps the system's. None when done, why not otherwise.
std::optional<std::string> trustCaFile(SoupSession* session, const std::string& caFile);

}  // namespace platform::tls
