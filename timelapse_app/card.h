// SPDX-License-Identifier: GPL-3.0-or-later
// A card's photos with their capture times and sequences, and choosing among them by sequence, name and time: what
// the command line and the window share.
#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "options.h"
#include "sequences.h"
#include "types.h"

namespace timelapse {

struct Card {
    std::filesystem::path dcim_dir;
    std::string order = default_choice(option::PHOTO_ORDERS);  // the order of `photos`
    std::vector<std::filesystem::path> photos;                 // in `order`
    std::vector<PhotoInfo> infos;                              // index-aligned with `photos`
    // Photos (paths) whose capture time is earlier than the one before them in name order.
    std::vector<std::filesystem::path> backwards_in_name_order;
    // Positions in `photos`; absent when the card was read without the cut.
    std::optional<SequenceSplit> split;
};

struct CardReading {
    std::filesystem::path dcim_dir;
    std::string order = default_choice(option::PHOTO_ORDERS);
    bool sequences = true;  // cut into sequences (compares the frames at long gaps)
    // How frames of the photos (in a given order) are compared; absent: photo_match.
    std::function<FrameMatch(const std::vector<std::filesystem::path>&)> match_of;
    std::optional<int> workers;
    ProgressCallback progress;
    CancelCheck cancel_check;
};

// The card of `photos` (collect_images's name order): their heads read, put in order and cut. Absent when
// cancelled.
std::optional<Card> read_card(const std::vector<std::filesystem::path>& photos, const CardReading& reading);
// The same from heads read already (index-aligned with `photos`, in name order): the window's cached times.
Card card_of(std::vector<std::filesystem::path> photos, std::vector<PhotoInfo> infos, const CardReading& reading);

// Whether the choice needs the photos' heads; the default choice needs nothing read.
bool reads_heads(const PhotoChoice& choice);
// Whether it needs the cut into sequences.
bool needs_sequences(const PhotoChoice& choice);

// A capture time as typed: "YYYY-MM-DD HH:MM[:SS]" or "YYYY-MM-DDTHH:MM[:SS]", a clock reading with no zone.
// Throws Error naming the text when it does not parse.
std::chrono::sys_seconds parse_clock_reading(const std::string& text);

// Checks what can be checked without the card (the times parse, sequence numbers are 1 or more); throws Error.
void check_photo_choice(const PhotoChoice& choice);

struct ChoiceContext {
    std::filesystem::path dcim_dir;
    PhotoChoice choice;
    // A card read already (builds of one card share it); used when read in the choice's order with the cut the
    // choice needs, else the card is read here.
    std::shared_ptr<const Card> card;
    std::optional<int> workers;
};

// The photos the choice takes from `photos` (collect_images's name order), in the choice's order. The default
// choice returns `photos` as they are and reads nothing. Throws Error naming what was wrong: a sequence the card
// does not hold, a name not on the card, a time that does not parse, a choice that leaves no photo.
std::vector<std::filesystem::path> choose_photos(const std::vector<std::filesystem::path>& photos,
                                                 const ChoiceContext& context);
// The same on a card read already in the choice's order (one read without its cut is cut here when needed).
std::vector<std::filesystem::path> choose_photos(const Card& card, const PhotoChoice& choice);

// The number of the sequence whose first photo is named `name`; throws Error for a photo that begins none.
int sequence_number(const Card& card, const std::string& name);

// ---- The listing ---------------------------------------------------------------------------------------------------

struct SequenceEntry {
    int number = 0;  // 1-based, in the card's order (bursts counted apart)
    std::size_t photos = 0;       // the photos a build of it takes: after the shape rule
    std::size_t other_shape = 0;  // and those the shape rule leaves out
    std::filesystem::path first, last;  // relative to the DCIM folder
    std::string camera;                 // the body that took it (PhotoInfo::camera)
    CaptureTime start, end;
    bool file_times = false;  // some of its times are files' modification times, not the camera's
    std::size_t untimed = 0;  // photos without a camera time inside it
    double median_interval = 0;  // seconds, pauses left out
    struct PauseEntry {
        std::filesystem::path before;  // the photo before it, relative
        double seconds = 0;
    };
    std::vector<PauseEntry> pauses;
    struct ClockEntry {
        std::filesystem::path before;  // the photo before the change, relative
        int hours = 0;                 // the clock set back by
    };
    std::vector<ClockEntry> clock_changes;
    double video_seconds = 0;  // at the listing's frame rate, after the shape rule
};

struct CardListing {
    std::vector<SequenceEntry> sequences;
    std::vector<SequenceEntry> bursts;
    bool several_cameras = false;  // the lines name each sequence's camera
    std::vector<std::filesystem::path> single_shots;  // relative, in the card's order
    std::size_t single_shot_file_times = 0;  // how many single shots have only their file's time
    // Relative paths of photos taken earlier than the one before them in name order: time order is worth offering.
    std::vector<std::filesystem::path> backwards_in_name_order;
};

// The card's sequences and single shots; a card read without its cut is cut here.
CardListing list_card(const Card& card, int fps);

// "2026-05-02 12:04:31": the clock reading as shown (shown_time), seconds included.
std::string format_clock(const CaptureTime& time);
// "8 s", "2.5 s", "10 min 10 s", "1 h 5 min": a length of time for people.
std::string format_seconds(double seconds);

// One line per sequence, one per burst, one for the single shots (when any) and one for time running backwards (when
// it does), as --list-sequences prints them.
std::vector<std::string> listing_lines(const CardListing& listing, int fps);

}  // namespace timelapse
