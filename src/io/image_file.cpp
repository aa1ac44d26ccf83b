// Loading the input image into one buffer (with its zero slack) and saving
// the finished image. These are the only functions that touch image files.
#include "io/image_file.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "io/messages.h"
#include "io/output_file.h"
#include "io/platform_files.h"

long file_length_opened(std::FILE* file) {
  if (file == nullptr) return -1;
  long position = std::ftell(file);
  if (position < 0) return -1;
  if (std::fseek(file, 0, SEEK_END) != 0) return -1;
  long length = std::ftell(file);
  if (std::fseek(file, position, SEEK_SET) != 0) return -1;
  return length;
}

std::int32_t read_file_to_memory(const char* path, image_buffer& image) {
  image.reset();
  stdio_file file(open_named_file(path, "rb"));
  if (!file) {
    std::printf("Can't open '%s' for reading!\n", path);
    return -1;
  }
  // The image is read in one piece, straight into its buffer.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  long length = file_length_opened(file.get());
  // The length travels as a signed 32-bit count, so larger files cannot be held.
  if (length <= 0 || length > 0x7FFFFFFFL - static_cast<long>(IMAGE_SLACK_SIZE)) {
    std::printf("Read error in '%s'.\n", path);
    if (length == 0) std::fprintf(stderr, "Note: '%s' is not a PE image: the file is empty.\n", path);
    return -4;
  }
  std::size_t size = static_cast<std::size_t>(length);
  // Only the slack is zeroed: the read writes the rest, and zeroing it
  // first would be one more pass over the whole image.
  image_buffer block(new (std::nothrow) std::uint8_t[size + IMAGE_SLACK_SIZE]);
  if (!block) {
    std::printf("Cannot reserve memory to load '%s'.\n", path);
    return -3;
  }
  std::memset(block.get() + size, 0, IMAGE_SLACK_SIZE);
  if (std::fread(block.get(), size, 1, file.get()) != 1) {
    std::printf("Read error in '%s'.\n", path);
    return -4;
  }
  image = std::move(block);
  return static_cast<std::int32_t>(length);
}

int write_image_output(const char* path, image_buffer& image, std::uint32_t length, output_file& out) {
  image_buffer block = std::move(image);
  if (open_output_file(path, out) != 0) {
    std::printf("Can't open '%s' for writing!\n", path);
    print_hint("Check if it's not read-only, and you have rights to write it.\n");
    return -1;
  }
  if (length > 0 && std::fwrite(block.get(), length, 1, out.file) != 1) {
    std::printf("Write error in '%s'.\n", path);
    return -5;
  }
  return 0;
}
