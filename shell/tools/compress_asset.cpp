// Build tool: compresses one front-end file with Brotli for the asset table.
// usage: compress_asset INPUT OUTPUT

#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: compress_asset INPUT OUTPUT\n");
    // Wrong argument count exits with 2; read, compression and write failures exit with 1.
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "compress_asset: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Brotli's worst-case compressed size for this input, plus 64 bytes of slack, so the output
  // buffer cannot run short.
  std::vector<uint8_t> output(BrotliEncoderMaxCompressedSize(input.size()) + 64);
  // Passed in as the buffer's capacity; the encoder overwrites it with the number of bytes it
  // actually produced.
  size_t output_size = output.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, input.size(),
                             reinterpret_cast<const uint8_t*>(input.data()), &output_size, output.data())) {
    std::fprintf(stderr, "compress_asset: compression failed\n");
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(output.data()), static_cast<std::streamsize>(output_size));
  // A failed open leaves the stream false, so the write is skipped and the tool exits 1, as it
  // does after a short write.
  return out ? 0 : 1;
}
