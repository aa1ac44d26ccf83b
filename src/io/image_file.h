// Loading the input image into one buffer and saving the finished image.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

// The image loader appends this many zero bytes after the file's content so
// that a short header probe past the end of a tiny file sees zeroes.
constexpr std::uint32_t IMAGE_SLACK_SIZE = 1024;

// The image buffer: the whole file as bytes. Its length travels beside it as
// a std::uint32_t held by the run.
using image_buffer = std::unique_ptr<std::uint8_t[]>;

// Loads a whole file plus IMAGE_SLACK_SIZE zero bytes. Returns its length
// (at least 1) and fills `image`, or -1, -3, -4 leaving `image` empty.
std::int32_t read_file_to_memory(const char* path, image_buffer& image);
struct output_file;
// Writes the image into the temporary of `out`, beside `path`, which the
// caller commits, so a failed write leaves the old file as it was. Always
// takes the buffer over. Returns 0, -1 after "Can't open '%s' for writing!"
// or -5 after "Write error in '%s'.".
int write_image_output(const char* path, image_buffer& image, std::uint32_t length, output_file& out);
// Length of an open file, the read position left where it was; -1 if unknown.
long file_length_opened(std::FILE* file);
