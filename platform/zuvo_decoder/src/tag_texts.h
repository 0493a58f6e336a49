/*
 * tag_texts.h - the eight tag texts of the media record, as the player's
 * encoding detection needs them.
 *
 * FFmpeg turns tag fields declared ISO-8859-1 (ID3) into UTF-8, but such
 * fields mostly hold GBK or another undeclared code page in practice. The
 * texts of such fields are handed back as their stored bytes, so that the
 * player's detection sees what the file holds. Fields stored as UTF-8 or
 * UTF-16 keep FFmpeg's UTF-8; texts FFmpeg passes through unconverted
 * (Vorbis comments, RIFF and AIFF text chunks) are handed over as stored.
 */
#ifndef ZUVO_DECODER_TAG_TEXTS_H
#define ZUVO_DECODER_TAG_TEXTS_H

#include <array>
#include <optional>
#include <string>

#include "input.h"

namespace zuvo {

enum TagSlot { kTitle, kArtist, kAlbum, kGenre, kYear, kComment, kDisc, kTrack, kTagSlots };

using TagTexts = std::array<std::optional<std::string>, kTagSlots>;

TagTexts read_tag_texts(const Input &in);

}  // namespace zuvo

#endif
