// A reader of the plain PNG files that image folders mostly hold (8-bit grey or RGB, not
// interlaced, no transparency chunk), decoded without the interpreter so that a folder can be
// read on several threads. Anything else is declined and read by Pillow instead; for what it
// accepts the pixels equal Pillow's, conversions included.
#pragma once

#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace lumenor::data_loaders::png {

struct Image {
    uint32_t width = 0, height = 0;
    int channels = 0;             ///< 1 (grey) or 3 (RGB), after the conversion asked for
    std::vector<uint8_t> pixels;  ///< height x width x channels, row-major
};

inline uint32_t be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline bool read_file(const std::string &path, std::vector<uint8_t> &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0)
        return false;
    in.seekg(0);
    out.resize(static_cast<size_t>(size));
    return size == 0 || static_cast<bool>(in.read(reinterpret_cast<char *>(out.data()), size));
}

inline uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return uint8_t(a);
    return pb <= pc ? uint8_t(b) : uint8_t(c);
}

/// Undoes the per-row filters of `raw` (each row: a filter byte, then `stride` bytes) into
/// `out`; false on an unknown filter type.
inline bool unfilter(const uint8_t *raw, uint32_t height, size_t stride, int bpp, uint8_t *out) {
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t filter = raw[y * (stride + 1)];
        const uint8_t *in = raw + y * (stride + 1) + 1;
        uint8_t *row = out + y * stride;
        const uint8_t *up = y > 0 ? out + (y - 1) * stride : nullptr;
        switch (filter) {
        case 0:
            std::memcpy(row, in, stride);
            break;
        case 1:
            for (size_t i = 0; i < stride; ++i)
                row[i] = uint8_t(in[i] + (i >= size_t(bpp) ? row[i - bpp] : 0));
            break;
        case 2:
            for (size_t i = 0; i < stride; ++i)
                row[i] = uint8_t(in[i] + (up ? up[i] : 0));
            break;
        case 3:
            for (size_t i = 0; i < stride; ++i) {
                const int left = i >= size_t(bpp) ? row[i - bpp] : 0, above = up ? up[i] : 0;
                row[i] = uint8_t(in[i] + ((left + above) >> 1));
            }
            break;
        case 4:
            for (size_t i = 0; i < stride; ++i) {
                const int left = i >= size_t(bpp) ? row[i - bpp] : 0, above = up ? up[i] : 0;
                const int corner = (up && i >= size_t(bpp)) ? up[i - bpp] : 0;
                row[i] = uint8_t(in[i] + paeth(left, above, corner));
            }
            break;
        default:
            return false;
        }
    }
    return true;
}

/// Decodes `path` converted to `want_channels` (1: Pillow's "L", 3: "RGB"). False when the
/// file is not one this reader takes (or is damaged): the caller then asks Pillow.
/// Images of more than `max_pixels` pixels are declined too, so that Pillow's own limit (its
/// warning or refusal) decides about them.
inline bool decode(const std::string &path, int want_channels, Image &image,
                   uint64_t max_pixels = 89478485u) {
    static constexpr std::array<uint8_t, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<uint8_t> file;
    if (!read_file(path, file) || file.size() < 8 + 25 ||
        std::memcmp(file.data(), signature.data(), 8) != 0)
        return false;
    uint32_t width = 0, height = 0;
    int channels = 0;
    bool header = false, ended = false;
    std::vector<uint8_t> compressed;
    size_t pos = 8;
    while (pos + 12 <= file.size() && !ended) {
        const uint32_t length = be32(&file[pos]);
        if (length > file.size() - pos - 12)
            return false;
        const uint8_t *type = &file[pos + 4];
        const uint8_t *data = type + 4;
        const uint32_t crc = be32(data + length);
        if (uint32_t(crc32(crc32(0L, Z_NULL, 0), type, length + 4)) != crc)
            return false;
        const std::string name(reinterpret_cast<const char *>(type), 4);
        if (name == "IHDR") {
            if (header || length != 13)
                return false;
            width = be32(data), height = be32(data + 4);
            const uint8_t depth = data[8], color = data[9];
            if (depth != 8 || (color != 0 && color != 2) || data[10] != 0 || data[11] != 0 ||
                data[12] != 0)
                return false;
            channels = color == 2 ? 3 : 1;
            if (width == 0 || height == 0 || width > (1u << 24) || height > (1u << 24))
                return false;
            header = true;
        } else if (!header) {
            return false;
        } else if (name == "IDAT") {
            compressed.insert(compressed.end(), data, data + length);
        } else if (name == "IEND") {
            ended = true;
        } else if (name == "tRNS" || name == "acTL" || (type[0] & 0x20) == 0) {
            // Transparency changes what Pillow makes of the pixels and an animation is more
            // than one image; other critical chunks (PLTE of an RGB file aside) are unknown here.
            if (name != "PLTE")
                return false;
        }
        pos += size_t(length) + 12;
    }
    if (!header || !ended || compressed.empty())
        return false;
    const size_t stride = size_t(width) * channels;
    const size_t expected = size_t(height) * (stride + 1);
    // Pillow's own limits and warnings apply to very large images; deflate cannot expand data
    // more than about 1032 times, so a header promising more is damaged.
    if (uint64_t(width) * height > max_pixels || expected > compressed.size() * 1040 + 4096)
        return false;
    std::vector<uint8_t> raw(expected);
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return false;
    zs.next_in = compressed.data();
    zs.avail_in = static_cast<uInt>(compressed.size());
    zs.next_out = raw.data();
    zs.avail_out = static_cast<uInt>(raw.size());
    const int status = inflate(&zs, Z_FINISH);
    const size_t produced = raw.size() - zs.avail_out;
    inflateEnd(&zs);
    if (status != Z_STREAM_END || produced != expected)
        return false;
    std::vector<uint8_t> pixels(size_t(height) * stride);
    if (!unfilter(raw.data(), height, stride, channels, pixels.data()))
        return false;
    image.width = width, image.height = height, image.channels = want_channels;
    if (want_channels == channels) {
        image.pixels = std::move(pixels);
    } else if (want_channels == 3) {  // grey to RGB: each value three times
        image.pixels.resize(size_t(height) * width * 3);
        for (size_t i = 0, n = size_t(height) * width; i < n; ++i)
            image.pixels[3 * i] = image.pixels[3 * i + 1] = image.pixels[3 * i + 2] = pixels[i];
    } else {  // RGB to grey with Pillow's weights, L = (19595 R + 38470 G + 7471 B + 2^15) >> 16
        image.pixels.resize(size_t(height) * width);
        for (size_t i = 0, n = size_t(height) * width; i < n; ++i) {
            const uint8_t *p = &pixels[3 * i];
            image.pixels[i] =
                uint8_t((p[0] * 19595u + p[1] * 38470u + p[2] * 7471u + 0x8000u) >> 16);
        }
    }
    return true;
}

}  // namespace lumenor::data_loaders::png
