// libjpeg stays in this file: its INT32 is not the Windows one.
#include "tests/capture/reference_picture.h"

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace reference {

// A JPEG of the picture written by libjpeg from its Y'CbCr values (no colour conversion), so the
// decoded planes are the picture's own values up to compression loss.
std::vector<uint8_t> jpeg(const Picture& p, JpegSampling sampling, int quality) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* data = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &data, &size);
    c.image_width = p.width;
    c.image_height = p.height;
    const bool grey = sampling == JpegSampling::Grey;
    c.input_components = grey ? 1 : 3;
    c.in_color_space = grey ? JCS_GRAYSCALE : JCS_YCbCr;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, grey ? JCS_GRAYSCALE : JCS_YCbCr);
    jpeg_set_quality(&c, quality, TRUE);
    if (!grey) {
        c.comp_info[0].h_samp_factor = sampling == JpegSampling::S444 ? 1 : 2;
        c.comp_info[0].v_samp_factor = sampling == JpegSampling::S420 ? 2 : 1;
        for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    }
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(static_cast<size_t>(p.width) * 3);
    while (c.next_scanline < c.image_height) {
        const int y = static_cast<int>(c.next_scanline);
        for (int x = 0; x < p.width; ++x) {
            if (grey) {
                row[x] = clampByte(at(p.y, p, x, y));
            } else {
                row[x * 3] = clampByte(at(p.y, p, x, y));
                row[x * 3 + 1] = clampByte(at(p.u, p, x, y));
                row[x * 3 + 2] = clampByte(at(p.v, p, x, y));
            }
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> out(data, data + size);
    jpeg_destroy_compress(&c);
    free(data);
    return out;
}

}  // namespace reference
