#pragma once
// The fixed parameters of the certificate authority, its leaves and its leaf cache.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace tarnvale::ca {

inline constexpr std::string_view kCaCertFileName = "ca-cert.pem";
inline constexpr std::string_view kCaKeyFileName = "ca-key.pem";

inline constexpr std::string_view kCaOrganization = "Tarnvale Proxy CA";
inline constexpr std::string_view kCaCommonName = "Tarnvale Proxy MITM CA";

// The CA certificate is valid from an hour before its creation for 397 days after it.
inline constexpr std::chrono::seconds kCaBackdate{3600};
inline constexpr std::chrono::seconds kCaLifetime{34'300'800};

// A leaf is valid from a minute before minting for 24 hours after it; the cache hands it
// out for 23 hours, so every leaf served still has at least an hour to run.
inline constexpr std::chrono::seconds kLeafBackdate{60};
inline constexpr std::chrono::seconds kLeafLifetime{86'400};
inline constexpr std::chrono::seconds kLeafCacheLifetime{82'800};
inline constexpr std::size_t kLeafCacheCapacity = 1000;

}  // namespace tarnvale::ca
