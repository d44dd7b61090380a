// Error enums of the BLS point, key and signature types. A member's name, exactly as spelled, is
// also the text the service shows for it (to_string).
#pragma once

#include <string_view>

#include <boost/assert/source_location.hpp>

namespace bls {

// Errors of the point types; only the four conversion members are raised here.
enum class BLSError {
  SecretKeyError,
  AltBN128AddError,
  AltBN128MulError,
  AltBN128PairingError,
  HashToCurveError,
  BLSSigningError,
  BLSVerificationError,
  SerializationError,
  G1PointCompressionError,
  G1PointDecompressionError,
  G2PointCompressionError,
  G2PointDecompressionError,
};

// Errors of key and signature operations; aggregation raises InvalidPublicKey,
// InvalidSignature and SerializationFailed.
enum class BlsError {
  DeserializationFailed,
  InvalidPublicKey,
  InvalidSecretKey,
  InvalidBump,
  InvalidSignature,
  NoPublicKeys,
  SecretKeyReconstructionFailed,
  SerializationFailed,
  SigningFailed,
  VerificationFailed,
  Overflow,
};

// Reading a signature from bytes: InvalidLength when not 32 bytes.
enum class ParseBlsSignatureError { InvalidLength, Invalid };

std::string_view to_string(BLSError e) noexcept;
std::string_view to_string(BlsError e) noexcept;
std::string_view to_string(ParseBlsSignatureError e) noexcept;

// For result<T, E>::value() on an error: throws std::runtime_error with the member name.
[[noreturn]] void throw_exception_from_error(const BLSError& e, const boost::source_location& loc);
[[noreturn]] void throw_exception_from_error(const BlsError& e, const boost::source_location& loc);
[[noreturn]] void throw_exception_from_error(const ParseBlsSignatureError& e, const boost::source_location& loc);

}  // namespace bls
