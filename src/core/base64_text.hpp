// Base64 (the standard alphabet, '=' padding, no line breaks): written for
// two byte strings one after the other without joining them first, and read
// in its one canonical form straight into the caller's buffer, a part of the
// front skipped. No Python here.
#pragma once
#include <cstddef>
#include <optional>

namespace tovarin::core {

// The number of characters base64 writes for `bytes` bytes.
std::size_t base64_encoded_size(std::size_t bytes);

// Writes the base64 of head[0, head_size) followed by body[0, body_size)
// into out, which holds base64_encoded_size(head_size + body_size)
// characters.
void encode_base64(const unsigned char* head, std::size_t head_size, const unsigned char* body,
                   std::size_t body_size, char* out);

// The number of bytes that text[0, length) decodes to when its shape is
// canonical: whole groups of four, and '=' only as the last one or two
// characters. Nothing otherwise. The characters themselves are checked by
// decode_base64.
std::optional<std::size_t> base64_decoded_size(const char* text, std::size_t length);

// Writes the decoded bytes from index `skip` on into out (which holds
// base64_decoded_size - skip bytes; skip is at most that size) and tells
// whether every character, the skipped ones too, is one of the alphabet's
// (or padding where base64_decoded_size allowed it). On false, out holds
// nothing of use. The bits a padded last group carries beyond its bytes are
// ignored, as decoders do.
bool decode_base64(const char* text, std::size_t length, std::size_t skip, unsigned char* out);

}  // namespace tovarin::core
