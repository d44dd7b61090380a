/*
 * Turns the BLS error enums into text and exceptions. Each to_string returns a view of a string
 * literal, so the result needs no allocation and never dangles. Other code appends these names to
 * its message prefixes, so changing a literal changes the text that callers see. The throw
 * functions reuse the names: boost::system::result::value() finds them by argument-dependent
 * lookup when the result holds an error.
 */
#include "bls/errors.hpp"

#include <stdexcept>
#include <string>

#include <boost/throw_exception.hpp>

namespace bls {

std::string_view to_string(BLSError e) noexcept {
  switch (e) {
    case BLSError::SecretKeyError: return "SecretKeyError";
    case BLSError::AltBN128AddError: return "AltBN128AddError";
    case BLSError::AltBN128MulError: return "AltBN128MulError";
    case BLSError::AltBN128PairingError: return "AltBN128PairingError";
    case BLSError::HashToCurveError: return "HashToCurveError";
    case BLSError::BLSSigningError: return "BLSSigningError";
    case BLSError::BLSVerificationError: return "BLSVerificationError";
    case BLSError::SerializationError: return "SerializationError";
    case BLSError::G1PointCompressionError: return "G1PointCompressionError";
    case BLSError::G1PointDecompressionError: return "G1PointDecompressionError";
    case BLSError::G2PointCompressionError: return "G2PointCompressionError";
    case BLSError::G2PointDecompressionError: return "G2PointDecompressionError";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast. As the switch has
  // no default label, compilers can warn when a new member lacks a case.
  return "BLSError";
}

std::string_view to_string(BlsError e) noexcept {
  switch (e) {
    case BlsError::DeserializationFailed: return "DeserializationFailed";
    case BlsError::InvalidPublicKey: return "InvalidPublicKey";
    case BlsError::InvalidSecretKey: return "InvalidSecretKey";
    case BlsError::InvalidBump: return "InvalidBump";
    case BlsError::InvalidSignature: return "InvalidSignature";
    case BlsError::NoPublicKeys: return "NoPublicKeys";
    case BlsError::SecretKeyReconstructionFailed: return "SecretKeyReconstructionFailed";
    case BlsError::SerializationFailed: return "SerializationFailed";
    case BlsError::SigningFailed: return "SigningFailed";
    case BlsError::VerificationFailed: return "VerificationFailed";
    case BlsError::Overflow: return "Overflow";
  }
  return "BlsError";
}

std::string_view to_string(ParseBlsSignatureError e) noexcept {
  switch (e) {
    case ParseBlsSignatureError::InvalidLength: return "InvalidLength";
    case ParseBlsSignatureError::Invalid: return "Invalid";
  }
  return "ParseBlsSignatureError";
}

// The copy into std::string is needed because std::runtime_error has no constructor from
// std::string_view. loc is the place value() was called from, and throw_with_location attaches it
// to the exception.
void throw_exception_from_error(const BLSError& e, const boost::source_location& loc) {
  boost::throw_with_location(std::runtime_error(std::string(to_string(e))), loc);
}
void throw_exception_from_error(const BlsError& e, const boost::source_location& loc) {
  boost::throw_with_location(std::runtime_error(std::string(to_string(e))), loc);
}
void throw_exception_from_error(const ParseBlsSignatureError& e, const boost::source_location& loc) {
  boost::throw_with_location(std::runtime_error(std::string(to_string(e))), loc);
}

}  // namespace bls
