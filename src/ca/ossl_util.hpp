#pragma once
// Small OpenSSL helpers of the certificate authority: owners for the handles that only
// this folder uses, and the text of the thread's most recent OpenSSL error.

#include <string>
#include <string_view>

#include <openssl/asn1.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include "libs/core/ossl.hpp"

namespace tarnvale::ca {

using GeneralNamesPtr = core::OsslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using GeneralNamePtr = core::OsslPtr<GENERAL_NAME, GENERAL_NAME_free>;
using Asn1OctetStringPtr = core::OsslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Asn1Ia5StringPtr = core::OsslPtr<ASN1_IA5STRING, ASN1_IA5STRING_free>;
using Pkcs8InfoPtr = core::OsslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;

// take_openssl_error: the text of the most recent error on this thread's OpenSSL error
// queue (the queue is emptied), or `fallback` when the queue holds none.
std::string take_openssl_error(std::string_view fallback);

// clear_openssl_errors: empties this thread's error queue, so that a later failure is not
// reported with the text of an older, unrelated one.
void clear_openssl_errors() noexcept;

}  // namespace tarnvale::ca
