// SPDX-License-Identifier: GPL-3.0-or-later
#include "dng_fixture.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <tiffio.h>

#include "fixtures.h"
#include "timelapse_app/resample.h"

namespace fixtures {
namespace {

// Turns an 8-bit RGB picture into a small raw file by keeping, for each pixel, only the channel
// its mosaic cell sees, made linear and scaled to 16 bits. write_dng takes one libtiff handle
// through the steps in order: the optional EXIF block, the camera tags, the optional JPEG preview,
// the mosaic. The steps share the handle's current directory, so tags set by one step stay pending
// until a later one writes the directory. With a preview, the camera tags land beside it and the
// mosaic goes into a sub-directory; without one, the mosaic shares the first directory with them.
constexpr std::uint32_t WHITE = 65535;

// Undoes the sRGB curve for one sample, giving 0.0 to 1.0: 128 is 0.502 and comes out near 0.216.
// Samples up to 10 (0.0392) take the straight part, 11 (0.0431) and up the power part.
double linear(std::uint8_t value) {
    const double v = value / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// The tags that make the file a DNG of a camera whose colour space is linear sRGB (D65 white).
void describe_camera(TIFF* tiff, const DngOptions& options) {
    static const std::uint8_t version[4] = {1, 4, 0, 0};
    // XYZ to linear sRGB: the camera sees sRGB's primaries.
    static const float xyz_to_camera[9] = {3.2406f, -1.5372f, -0.4986f, -0.9689f, 1.8758f,
                                           0.0415f, 0.0557f,  -0.2040f, 1.0570f};
    TIFFSetField(tiff, TIFFTAG_DNGVERSION, version);
    TIFFSetField(tiff, TIFFTAG_MAKE, "Velkora");
    TIFFSetField(tiff, TIFFTAG_MODEL, "Test");
    TIFFSetField(tiff, TIFFTAG_UNIQUECAMERAMODEL, "Velkora Test");
    // libtiff takes this tag with a count before the pointer; DNGVersion has a fixed length and
    // takes the pointer alone.
    TIFFSetField(tiff, TIFFTAG_COLORMATRIX1, 9, xyz_to_camera);
    TIFFSetField(tiff, TIFFTAG_CALIBRATIONILLUMINANT1, 21);  // D65
    TIFFSetField(tiff, TIFFTAG_ASSHOTNEUTRAL, 3, options.as_shot_neutral.data());
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, options.orientation);
}

// Covers just the fields write_exif can store. Numbers count when above zero but the optionals by
// presence, so a program of 0 still asks for a block.
bool has_exif(const CameraExif& o) {
    return !o.taken.empty() || !o.subsec.empty() || !o.offset.empty() || o.exposure_time > 0 || o.f_number > 0 || o.iso > 0 || o.program ||
           o.mode;
}

// The EXIF block, written before the main directory that points to it; returns its offset.
std::uint64_t write_exif(TIFF* tiff, const CameraExif& o) {
    // Drops the handle's current directory for an empty EXIF one, so it must come before any main
    // tag is set.
    TIFFCreateEXIFDirectory(tiff);
    if (!o.taken.empty()) TIFFSetField(tiff, EXIFTAG_DATETIMEORIGINAL, o.taken.c_str());
    if (!o.subsec.empty()) TIFFSetField(tiff, EXIFTAG_SUBSECTIMEORIGINAL, o.subsec.c_str());
    if (!o.offset.empty()) TIFFSetField(tiff, EXIFTAG_OFFSETTIMEORIGINAL, o.offset.c_str());
    // As cameras write them; libtiff stores what it is given in single precision.
    const auto nominal = [](double value) {
        // The same rounding as the JPEG fixtures: 0.004 becomes 1/250, and 2.8 becomes 28/10.
        const auto [numerator, denominator] = camera_rational(value);
        return static_cast<double>(numerator) / denominator;
    };
    if (o.exposure_time > 0) TIFFSetField(tiff, EXIFTAG_EXPOSURETIME, nominal(o.exposure_time));
    if (o.f_number > 0) TIFFSetField(tiff, EXIFTAG_FNUMBER, nominal(o.f_number));
    if (o.iso > 0) {
        const std::uint16_t iso = static_cast<std::uint16_t>(o.iso);
        TIFFSetField(tiff, EXIFTAG_ISOSPEEDRATINGS, 1, &iso);
    }
    if (o.program) TIFFSetField(tiff, EXIFTAG_EXPOSUREPROGRAM, static_cast<std::uint16_t>(*o.program));
    if (o.mode) TIFFSetField(tiff, EXIFTAG_EXPOSUREMODE, static_cast<std::uint16_t>(*o.mode));
    std::uint64_t offset = 0;
    if (!TIFFWriteCustomDirectory(tiff, &offset)) throw std::runtime_error("cannot write the DNG's EXIF block");
    // Opens an ordinary directory again; without it the camera tags would go into the EXIF one.
    TIFFCreateDirectory(tiff);
    return offset;
}

void write_preview(TIFF* tiff, const timelapse::Image& stored, int width) {
    const int height = timelapse::scaled_height(stored.width, stored.height, width);
    const timelapse::Bytes jpeg = jpeg_bytes(timelapse::resize_bicubic(stored, width, height), 90);
    TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    const std::uint64_t raw_directory[1] = {0};  // filled in by libtiff when the next directory is written
    // The announced child makes the mosaic a sub-directory of this one instead of a second main
    // directory.
    TIFFSetField(tiff, TIFFTAG_SUBIFD, 1, raw_directory);
    // The JPEG is already complete, so it is stored untouched as the single strip that the
    // rows-per-strip tag promises.
    TIFFWriteRawStrip(tiff, 0, const_cast<std::uint8_t*>(jpeg.data()), static_cast<tmsize_t>(jpeg.size()));
    TIFFWriteDirectory(tiff);
}

void write_mosaic(TIFF* tiff, const timelapse::Image& stored) {
    TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, stored.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, stored.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CFA);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, stored.height);
    static const std::uint16_t repeat[2] = {2, 2};
    // Colour codes by row, 0 red, 1 green, 2 blue. They double as the channel offset within an RGB
    // pixel below.
    static const std::uint8_t rggb[4] = {0, 1, 1, 2};
    TIFFSetField(tiff, TIFFTAG_CFAREPEATPATTERNDIM, repeat);
    TIFFSetField(tiff, TIFFTAG_CFAPATTERN, 4, rggb);
    // The same constant scales the samples, so a stored 255 lands exactly on the declared white.
    TIFFSetField(tiff, TIFFTAG_WHITELEVEL, 1, &WHITE);
    std::vector<std::uint16_t> row(static_cast<std::size_t>(stored.width));
    for (int y = 0; y < stored.height; ++y) {
        for (int x = 0; x < stored.width; ++x) {
            // At x = 3, y = 0 this is rggb[1], green, so sample 3 * 3 + 1 = 10 of the row is read.
            const int channel = rggb[(y % 2) * 2 + x % 2];
            row[static_cast<std::size_t>(x)] = static_cast<std::uint16_t>(std::lround(WHITE * linear(stored.row(y)[x * 3 + channel])));
        }
        if (TIFFWriteScanline(tiff, row.data(), static_cast<std::uint32_t>(y), 0) < 0)
            throw std::runtime_error("cannot write the DNG's rows");
    }
    TIFFWriteDirectory(tiff);
}

}  // namespace

std::filesystem::path write_dng(const std::filesystem::path& path, const timelapse::Image& stored, DngOptions options) {
    std::filesystem::create_directories(path.parent_path());
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (!tiff) throw std::runtime_error("cannot write " + path.string());
    // The EXIF block goes first because the main directory needs its offset, and creating it
    // clears whatever tags are pending.
    if (has_exif(options.exif)) {
        const std::uint64_t exif = write_exif(tiff, options.exif);
        TIFFSetField(tiff, TIFFTAG_EXIFIFD, exif);
    }
    describe_camera(tiff, options);
    if (options.preview_width > 0) write_preview(tiff, stored, options.preview_width);
    write_mosaic(tiff, stored);
    TIFFClose(tiff);
    return path;
}

}  // namespace fixtures
