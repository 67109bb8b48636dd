// SPDX-License-Identifier: GPL-3.0-or-later
#include "jpeg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <libexif/exif-data.h>
#include <turbojpeg.h>

namespace timelapse {
namespace {

// Decodes, measures, turns and encodes JPEG pictures, with TurboJPEG for most of it, libexif for
// the orientation and libjpeg where luma and chroma need separate qualities. Functions that decode
// JPEG data take a fresh handle, let read_header refuse empty or implausible data before a pixel
// buffer is sized, and pass the decoder's return code to check_decoded. CMYK pictures go through
// cmyk_to_rgb, except in decode_yuv_into, which declines them. Decoding leaves pixels in stored
// order; turning them upright is a separate step, as load_upright_rgb shows. Failures are thrown
// as std::runtime_error.
struct TjDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

TjHandle make_decoder() {
    TjHandle handle(tjInitDecompress());
    if (!handle) throw std::runtime_error("cannot start the JPEG decoder");
    return handle;
}

// The message belongs to the handle; the exception copies it, so it survives the handle's
// destruction during unwinding.
[[noreturn]] void fail(void* handle) { throw std::runtime_error(tjGetErrorStr2(handle)); }

// Far beyond any camera's single frame; a damaged header may claim 65535 x 65535, which would ask for 12 GB
// before the data runs out.
constexpr long long MAX_PIXELS = 500'000'000;
// Even a picture of one flat colour costs a bit per 8 x 8 block (64 pixels) of its full-size component in a
// baseline or progressive JPEG, a Huffman code being one bit long at least: a header claiming more pixels per byte
// of the file is damaged, and is refused before a decode allocates what the data cannot fill.
constexpr long long MAX_PIXELS_PER_BYTE = 512;

}  // namespace

void check_claimed_size(int width, int height, std::uintmax_t file_bytes, long long pixels_per_byte) {
    // Widened before multiplying: 65535 x 65535 is 4,294,836,225, more than a 32-bit int holds.
    const long long pixels = static_cast<long long>(width) * height;
    const std::string claimed = std::to_string(width) + " x " + std::to_string(height) + " pixels";
    if (pixels > MAX_PIXELS) throw std::runtime_error("image too large: " + claimed + ", more than 500 megapixels");
    // Compared as doubles so that a huge file size cannot overflow the product. At 512 pixels per
    // byte, a header claiming 4000 x 3000 needs a file of at least 23,438 bytes.
    if (static_cast<double>(pixels) > static_cast<double>(pixels_per_byte) * static_cast<double>(file_bytes))
        throw std::runtime_error("damaged header: " + claimed + " cannot fit in a file of " + std::to_string(file_bytes) +
                                 " bytes");
}

namespace {

struct Header {
    int width = 0;
    int height = 0;
    int colorspace = 0;
    int subsampling = 0;
};

Header read_header(void* handle, const Bytes& jpeg) {
    if (jpeg.empty()) throw std::runtime_error("empty file");
    Header h;
    if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &h.width, &h.height, &h.subsampling, &h.colorspace) != 0)
        fail(handle);
    // A stream cut right after its start marker reads as tables without a picture: 0 x 0.
    if (h.width < 1 || h.height < 1) throw std::runtime_error("no picture in the JPEG data");
    check_claimed_size(h.width, h.height, jpeg.size(), MAX_PIXELS_PER_BYTE);
    return h;
}

// YCCK is CMYK with three of its channels stored as luma and chroma; both decode to four bytes a
// pixel.
bool is_cmyk(const Header& h) { return h.colorspace == TJCS_CMYK || h.colorspace == TJCS_YCCK; }

// Decoder warnings mostly mean grey filler in the picture (a truncated file, a damaged Huffman code): failures.
// Padding before the end-of-image marker is the exception: the decoder had every pixel when it met the marker.
// The decoder reports the first warning of a decode, so a harmless one cannot hide a later harmful one.
void check_decoded(void* handle, int rc) {
    if (rc == 0) return;
    // TurboJPEG returns the same failure code for warnings and for errors, so the error code has
    // to tell them apart before the text is searched.
    const bool padded_end = tjGetErrorCode(handle) == TJERR_WARNING &&
                            std::strstr(tjGetErrorStr2(handle), "extraneous bytes before marker 0xd9") != nullptr;
    if (!padded_end) fail(handle);
}

void decompress(void* handle, const Bytes& jpeg, std::uint8_t* out, int width, int height, int format) {
    // Rows are packed without padding, so `out` must hold width x height x the format's bytes per
    // pixel. The size passed also picks the scaling: TurboJPEG uses the largest factor that fits
    // within it, hence callers take their sides from scaled_side or reduced_side.
    const int pitch = width * tjPixelSize[format];
    check_decoded(handle, tjDecompress2(handle, jpeg.data(), jpeg.size(), out, width, pitch, height, format, 0));
}

// TurboJPEG delivers Adobe-style inverted CMYK (255 = no ink); it cannot convert it to RGB itself.
void cmyk_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) {
        const unsigned k = cmyk[4 * i + 3];
        // Both values count the absence of ink, so their product scaled back to 255 is the light
        // left; 127 makes the division round. A colour of 200 with k 128 gives (25600 + 127) / 255
        // = 100, and 255 with 255 stays 255.
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = static_cast<std::uint8_t>((cmyk[4 * i + c] * k + 127) / 255);
    }
}

void decode_rgb_at(void* handle, const Bytes& jpeg, const Header& h, int width, int height, Image& image) {
    image.reshape(width, height);
    if (!is_cmyk(h)) return decompress(handle, jpeg, image.pixels.data(), width, height, TJPF_RGB);
    std::vector<std::uint8_t> cmyk(static_cast<std::size_t>(width) * height * 4);
    decompress(handle, jpeg, cmyk.data(), width, height, TJPF_CMYK);
    cmyk_to_rgb(cmyk.data(), image.pixels.data(), static_cast<std::size_t>(width) * height);
}

GrayImage rgb_to_gray(const Image& image) {
    GrayImage gray{image.width, image.height, std::vector<std::uint8_t>(static_cast<std::size_t>(image.width) * image.height)};
    const std::uint8_t* p = image.pixels.data();
    for (std::size_t i = 0; i < gray.pixels.size(); ++i, p += 3) {
        // The weights are the BT.601 luma ones and add up to 1, so white stays 255. Adding 0.5
        // makes the cast round: pure red gives 76.245 and is stored as 76.
        const float y = 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
        gray.pixels[i] = static_cast<std::uint8_t>(y + 0.5f);
    }
    return gray;
}

// TJSCALED rounds up as the decoder does, so buffers sized with it match the decoded picture: 4001
// at 1/8 is 501.
int scaled_side(int side, const tjscalingfactor& f) { return TJSCALED(side, f); }

int reduced_side(int side, int reduction) { return scaled_side(side, tjscalingfactor{1, reduction}); }

// The upright picture of w x h stored samples of `Channels` bytes each, for EXIF orientation 2..8.
template <int Channels>
void orient_samples(const std::uint8_t* in, int w, int h, int orientation, std::uint8_t* out) {
    // Orientations 5 to 8 exchange rows and columns, so the output's sides trade places.
    const bool swap = orientation >= 5;
    const int ow = swap ? h : w;
    const int oh = swap ? w : h;
    // For each output pixel, the stored pixel the EXIF orientation puts there.
    for (int y = 0; y < oh; ++y) {
        std::uint8_t* dst = out + static_cast<std::size_t>(y) * ow * Channels;
        for (int x = 0; x < ow; ++x, dst += Channels) {
            int sx = x;
            int sy = y;
            // Orientation 6 is a quarter turn clockwise: output (0, 0) reads stored (0, h - 1),
            // bringing the bottom-left sample to the top left. 8 turns the other way; 5 and 7
            // mirror across a diagonal.
            switch (orientation) {
                case 2: sx = w - 1 - x; break;
                case 3: sx = w - 1 - x; sy = h - 1 - y; break;
                case 4: sy = h - 1 - y; break;
                case 5: sx = y; sy = x; break;
                case 6: sx = y; sy = h - 1 - x; break;
                case 7: sx = w - 1 - y; sy = h - 1 - x; break;
                case 8: sx = w - 1 - y; sy = x; break;
                default: break;
            }
            // Output is written in order while the reads jump about, so `in` and `out` must be
            // separate buffers.
            std::memcpy(dst, in + (static_cast<std::size_t>(sy) * w + sx) * Channels, Channels);
        }
    }
}

// Picks the strongest reduction that leaves both sides at min_side or more. For 4000 x 3000 and
// min_side 400, 1/8 would need 3200 on each side and fails on the height; 1/4 needs 1600 and is
// taken, giving 1000 x 750. A picture too small for any reduction is decoded in full.
tjscalingfactor reduction_for(const Header& h, int min_side) {
    for (int denom : {8, 4, 2})
        if (h.width >= min_side * denom && h.height >= min_side * denom) return {1, denom};
    return {1, 1};
}

// libjpeg's compressor, whose errors jump back to the call instead of ending the process. Destroying one that
// was never created is harmless.
struct Compressor {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // Must be set with setjmp before the first libjpeg call that can fail, as error_exit jumps to
    // it.
    std::jmp_buf failed{};
    std::array<char, JMSG_LENGTH_MAX> message{};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;

    Compressor() {
        // jpeg_create_compress clears the structure but keeps err and client_data, so both can be
        // set this early, and an error during creation is caught too.
        info.err = jpeg_std_error(&errors);
        info.client_data = this;
        // libjpeg requires that error_exit does not return. The text is formatted first, while the
        // error's details are at hand, and kept in the object for the code at the jump's target.
        errors.error_exit = [](j_common_ptr common) {
            auto* self = static_cast<Compressor*>(common->client_data);
            common->err->format_message(common, self->message.data());
            std::longjmp(self->failed, 1);
        };
    }
    ~Compressor() {
        jpeg_destroy_compress(&info);
        // jpeg_mem_dest allocates with malloc, so the buffer goes to free and not to tjFree.
        std::free(buffer);
    }
    // `info` points at this object and its `errors`, so a copy would still refer to the first
    // object.
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
};

}  // namespace

Bytes read_file(const std::filesystem::path& path) {
    Bytes data;
    read_file_into(path, data);
    return data;
}

void read_file_into(const std::filesystem::path& path, Bytes& data) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(path.string() + ": " + std::strerror(errno));
    struct stat info {};
    // Sized from the file's status: growing by doubling costs a page-fault storm on 10 MB photos.
    data.resize(::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 1 << 16);
    std::size_t used = 0;
    for (;;) {
        // The buffer starts one byte larger than the reported size, leaving room for the read that
        // returns 0: a 10,000-byte file uses 10,000 of 10,001 bytes and never doubles it. Doubling
        // serves files that grow meanwhile or report no size.
        if (used == data.size()) data.resize(data.size() * 2);
        const ssize_t got = ::read(fd, data.data() + used, data.size() - used);
        // A signal interrupted the call before it read anything; the file is fine and the read is
        // repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved first, because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            throw std::runtime_error(path.string() + ": " + std::strerror(err));
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    // Drops the spare room, so the vector's size is the file's length; an empty file gives an
    // empty vector.
    data.resize(used);
}

Image decode_rgb(const Bytes& jpeg) {
    Image image(0, 0);
    decode_rgb_into(jpeg, image);
    return image;
}

// Parses the header alone, so the size is the stored one, before any EXIF turn.
JpegSize jpeg_size(const Bytes& jpeg) {
    TjHandle handle = make_decoder();
    const Header h = read_header(handle.get(), jpeg);
    return {h.width, h.height};
}

// Picks the strongest reduction that leaves both sides at least 1.5 times the target, tested as 2
// x side >= 3 x target to stay in integers. For 6000 x 4000 and a target of 1920 x 1080, 1/8 and
// 1/4 give widths of 750 and 1500, below 2880; 1/2 gives 3000 x 2000 and is chosen. Both sizes
// must be in the same orientation, as width is held against width.
int decode_reduction_for(JpegSize stored, JpegSize target) {
    for (int reduction : {8, 4, 2}) {
        if (2LL * reduced_side(stored.width, reduction) >= 3LL * target.width &&
            2LL * reduced_side(stored.height, reduction) >= 3LL * target.height)
            return reduction;
    }
    return 1;
}

// `reduction` is the scale's denominator: a 4001 x 3001 picture at 2 fills `out` with 2001 x 1501
// pixels.
void decode_rgb_into(const Bytes& jpeg, Image& out, int reduction) {
    TjHandle handle = make_decoder();
    const Header h = read_header(handle.get(), jpeg);
    decode_rgb_at(handle.get(), jpeg, h, reduced_side(h.width, reduction), reduced_side(h.height, reduction), out);
}

GrayImage decode_gray_scaled(const Bytes& jpeg, int min_side) {
    TjHandle handle = make_decoder();
    const Header h = read_header(handle.get(), jpeg);
    const tjscalingfactor chosen = reduction_for(h, min_side);
    const int w = scaled_side(h.width, chosen);
    const int ht = scaled_side(h.height, chosen);
    // CMYK has no luma plane to take, so it goes through RGB and the weighted sum. A YCbCr picture
    // can deliver its luma directly as gray.
    if (is_cmyk(h)) {
        Image rgb(0, 0);
        decode_rgb_at(handle.get(), jpeg, h, w, ht, rgb);
        return rgb_to_gray(rgb);
    }
    GrayImage gray{w, ht, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * ht)};
    decompress(handle.get(), jpeg, gray.pixels.data(), w, ht, TJPF_GRAY);
    return gray;
}

Image decode_rgb_scaled(const Bytes& jpeg, int min_side) {
    TjHandle handle = make_decoder();
    const Header h = read_header(handle.get(), jpeg);
    const tjscalingfactor chosen = reduction_for(h, min_side);
    Image image(0, 0);
    decode_rgb_at(handle.get(), jpeg, h, scaled_side(h.width, chosen), scaled_side(h.height, chosen), image);
    return image;
}

// Returns false, with `out` untouched, for CMYK and for a chroma layout that the table below does
// not list, so the caller can decode another way. Damaged data throws instead.
bool decode_yuv_into(const Bytes& jpeg, YuvPlanes& out, int reduction) {
    using Layout = YuvPlanes::Layout;
    TjHandle handle = make_decoder();
    const Header h = read_header(handle.get(), jpeg);
    if (is_cmyk(h)) return false;
    const int subsampling = h.subsampling;
    static const std::map<int, Layout> layouts = {{TJSAMP_444, Layout::s444}, {TJSAMP_422, Layout::s422},
                                                  {TJSAMP_420, Layout::s420}, {TJSAMP_GRAY, Layout::gray},
                                                  {TJSAMP_440, Layout::s440}, {TJSAMP_411, Layout::s411}};
    const auto layout = layouts.find(subsampling);
    if (layout == layouts.end()) return false;
    out.layout = layout->second;
    out.width = reduced_side(h.width, reduction);
    out.height = reduced_side(h.height, reduction);
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    int strides[3] = {0, 0, 0};
    // A gray picture has a luma plane alone. Planes 1 and 2 of `out` then keep what an earlier
    // call left there, so readers must go by `layout`.
    const int count = subsampling == TJSAMP_GRAY ? 1 : 3;
    for (int c = 0; c < count; ++c) {
        // TurboJPEG rounds the luma plane up to fit the chroma sampling, so a plane can be wider
        // than the picture: at 4:2:0, 1001 x 751 has a luma plane of 1002 x 752 and chroma planes
        // of 501 x 376.
        out.plane_width[c] = tjPlaneWidth(c, out.width, subsampling);
        out.plane_height[c] = tjPlaneHeight(c, out.height, subsampling);
        out.planes[c].resize(static_cast<std::size_t>(out.plane_width[c]) * out.plane_height[c]);
        planes[c] = out.planes[c].data();
        strides[c] = out.plane_width[c];
    }
    check_decoded(handle.get(), tjDecompressToYUVPlanes(handle.get(), jpeg.data(), jpeg.size(), planes, out.width,
                                                        strides, out.height, 0));
    return true;
}

void ycbcr_to_rgb(const std::uint8_t* const planes[3], const int strides[3], bool gray, Image& out) {
    TjHandle handle = make_decoder();
    const unsigned char* source[3] = {planes[0], planes[1], planes[2]};
    // Chroma must be at full size already, as colour input is declared 4:4:4. `out` is not
    // reshaped here: its width and height say how much is converted, and its pixels must have room
    // for it.
    if (tjDecodeYUVPlanes(handle.get(), source, strides, gray ? TJSAMP_GRAY : TJSAMP_444, out.pixels.data(), out.width,
                          out.width * 3, out.height, TJPF_RGB, 0) != 0)
        fail(handle.get());
}

int exif_orientation(const Bytes& jpeg) {
    std::unique_ptr<ExifData, void (*)(ExifData*)> data(exif_data_new(), exif_data_unref);
    if (!data) return 1;
    // EXIF data sits near the start of a JPEG, so 1 MiB at most is handed over; the cap also keeps
    // the length within unsigned int.
    exif_data_load_data(data.get(), jpeg.data(), static_cast<unsigned>(std::min<std::size_t>(jpeg.size(), 1u << 20)));
    ExifEntry* entry = exif_data_get_entry(data.get(), EXIF_TAG_ORIENTATION);
    // exif_get_short reads two bytes, so type and count are checked first. A missing or unusable
    // entry means orientation 1, as stored.
    if (!entry || entry->format != EXIF_FORMAT_SHORT || entry->components < 1) return 1;
    // The EXIF block states its own byte order: the bytes 00 06 are 6 in big-endian order but 1536
    // in little-endian, which the range check would turn into 1.
    const int value = exif_get_short(entry->data, exif_data_get_byte_order(data.get()));
    return value >= 1 && value <= 8 ? value : 1;
}

Image apply_orientation(Image image, int orientation) {
    // Orientation 1 and values outside 1 to 8 give the picture back as it came.
    if (orientation <= 1 || orientation > 8) return image;
    Image out(0, 0);
    orient_into(image, orientation, out);
    return out;
}

// `image` and `out` must be different objects, since `out` is reshaped before `image` is read. The
// range is not checked here, unlike in apply_orientation; 1 makes a plain copy.
void orient_into(const Image& image, int orientation, Image& out) {
    const bool swap = orientation >= 5;
    out.reshape(swap ? image.height : image.width, swap ? image.width : image.height);
    orient_samples<3>(image.pixels.data(), image.width, image.height, orientation, out.pixels.data());
}

GrayImage apply_orientation(GrayImage image, int orientation) {
    if (orientation <= 1 || orientation > 8) return image;
    const bool swap = orientation >= 5;
    GrayImage out{swap ? image.height : image.width, swap ? image.width : image.height,
                  std::vector<std::uint8_t>(image.pixels.size())};
    orient_samples<1>(image.pixels.data(), image.width, image.height, orientation, out.pixels.data());
    return out;
}

Image load_upright_rgb(const std::filesystem::path& path) {
    const Bytes jpeg = read_file(path);
    Image image = decode_rgb(jpeg);
    return apply_orientation(std::move(image), exif_orientation(jpeg));
}

Bytes encode_jpeg(const Image& image, int quality) {
    std::unique_ptr<void, TjDeleter> handle(tjInitCompress());
    if (!handle) throw std::runtime_error("cannot start the JPEG encoder");
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const int rc = tjCompress2(handle.get(), image.pixels.data(), image.width, image.width * 3, image.height, TJPF_RGB,
                               &buffer, &size, TJSAMP_420, quality, 0);
    // Owned before rc is checked, so the buffer TurboJPEG allocated is released even when fail
    // throws.
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(buffer, tjFree);
    if (rc != 0) fail(handle.get());
    return Bytes(buffer, buffer + size);
}

}  // namespace timelapse

namespace timelapse {

// TurboJPEG sets one quality for all components: libjpeg itself sets the luma table apart.
Bytes encode_jpeg_full_chroma(const Image& image, int luma_quality, int chroma_quality, bool own_huffman_tables) {
    Compressor c;
    // setjmp returns 0 at first; a later libjpeg error comes back here with 1 and leaves as an
    // exception, and the destructor of `c` cleans up. longjmp runs no destructors, so no object
    // that needs one may be created between here and the last libjpeg call.
    if (setjmp(c.failed) != 0) throw std::runtime_error(c.message.data());
    jpeg_create_compress(&c.info);
    jpeg_mem_dest(&c.info, &c.buffer, &c.size);
    c.info.image_width = static_cast<JDIMENSION>(image.width);
    c.info.image_height = static_cast<JDIMENSION>(image.height);
    c.info.input_components = 3;
    c.info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c.info);
    // jpeg_set_quality rewrites the luma and the chroma table together, so the luma table is saved
    // here and put back after the second call. With 95 and 80, table 0 ends at quality 95 and
    // table 1 at 80. TRUE keeps the entries within the 8 bits of baseline JPEG.
    jpeg_set_quality(&c.info, luma_quality, TRUE);
    const JQUANT_TBL luma = *c.info.quant_tbl_ptrs[0];
    jpeg_set_quality(&c.info, chroma_quality, TRUE);
    *c.info.quant_tbl_ptrs[0] = luma;
    // The defaults store chroma at half size in both directions; factors of 1 for all three
    // components keep it at full size.
    for (int component = 0; component < 3; ++component)
        c.info.comp_info[component].h_samp_factor = c.info.comp_info[component].v_samp_factor = 1;
    // Tables fitted to the picture make a smaller file but need an extra pass over the data.
    c.info.optimize_coding = own_huffman_tables ? TRUE : FALSE;
    c.info.dct_method = JDCT_ISLOW;
    jpeg_start_compress(&c.info, TRUE);
    // libjpeg advances next_scanline itself as it takes rows.
    while (c.info.next_scanline < c.info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(image.row(static_cast<int>(c.info.next_scanline)));
        jpeg_write_scanlines(&c.info, &row, 1);
    }
    // Writes out the last data and sets the final buffer and size, so neither may be read before
    // this.
    jpeg_finish_compress(&c.info);
    return Bytes(c.buffer, c.buffer + c.size);
}

}  // namespace timelapse
