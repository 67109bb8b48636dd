// SPDX-License-Identifier: GPL-3.0-or-later
// The card's sequences in the window: the Sequence list filled once the capture times are read in the background,
// the choice of sequence and order kept per folder, and the photos that choice takes.
#include <QStringList>

#include <algorithm>
#include <ctime>
#include <map>
#include <optional>
#include <utility>

#include "captures.h"
#include "main_window.h"
#include "panels.h"
#include "timelapse_app/card.h"
#include "timelapse_app/framing.h"

namespace timelapse::gui {

namespace {

// Fills the window's Sequence list from a card read in the background and turns the list's choice
// back into the photos to use. _read_captures empties the list and asks for a read, and
// _on_captures_read fills it and puts the folder's kept choice back. The methods that pick photos
// go through _current_card, which gives null until a card fits the present order and photo count,
// and then fall back to every photo. A folder's choice is kept as "order:number" in
// _folder_sequences, and the number is applied only after the list is filled.
QString clock_text(const CaptureTime& time, bool with_day) {
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const std::tm tm = shown_time(time);
    const QString clock = QStringLiteral("%1:%2").arg(tm.tm_hour, 2, 10, QLatin1Char('0')).arg(tm.tm_min, 2, 10, QLatin1Char('0'));
    return with_day ? QString::fromLatin1(DAYS[tm.tm_wday % 7]) + QLatin1Char(' ') + clock : clock;
}

// "2 · Sat 12:04–12:31 · 150 photos · every 10 s · 1 pause", saying when the times are the files'.
QString entry_text(const SequenceEntry& e) {
    const std::tm start = shown_time(e.start), end = shown_time(e.end);
    // The day of the year alone would match the same date in two years. The end shows its weekday
    // only when the day differs, as in "Sat 23:50–Sun 00:20".
    const bool same_day = start.tm_year == end.tm_year && start.tm_yday == end.tm_yday;
    QStringList parts{QString::number(e.number),
                      clock_text(e.start, true) + QStringLiteral("\u2013") + clock_text(e.end, !same_day),
                      QStringLiteral("%1 photos").arg(e.photos),
                      QStringLiteral("every ") + QString::fromStdString(format_seconds(e.median_interval))};
    if (!e.pauses.empty())
        parts << (e.pauses.size() == 1 ? QStringLiteral("1 pause") : QStringLiteral("%1 pauses").arg(e.pauses.size()));
    if (e.file_times) parts << QStringLiteral("file times");
    return parts.join(QStringLiteral(" \u00B7 "));
}

}  // namespace

PhotoChoice MainWindow::_photo_choice() const {
    PhotoChoice choice{.order = _source->order()};
    // Number 0 is the entry for all photos and leaves the sequences empty.
    if (const int number = _source->sequence(); number > 0) choice.sequences = {number};
    return choice;
}

std::shared_ptr<const Card> MainWindow::_current_card() const {
    const std::shared_ptr<const Card> card = _captures->card();
    // A card read in another order, or with another number of photos, counts as not read yet.
    if (!card || card->order != _source->order() || card->photos.size() != _all_images.size()) return nullptr;
    return card;
}

// Where the preview's frames pass from one of the card's sequences (or strays) to the next: a build's effects
// start anew there. One run until the card's cut is known.
std::vector<std::size_t> MainWindow::_preview_sequence_starts() const {
    const std::shared_ptr<const Card> card = _current_card();
    if (!card || !card->split) return {0};
    const auto& positions = _card_positions(card);
    std::vector<std::size_t> starts{0};
    // Empty until a first frame is found on the card, because start 0 is already in the list.
    // Frames in runs 0, 0, 1, 1 give {0, 2}.
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < _preview_frames.size(); ++i) {
        const auto found = positions.find(_preview_frames[i]);
        // A frame the card does not hold makes no start and leaves the last run as it was.
        if (found == positions.end()) continue;
        const std::size_t run = run_of(card->split->run_starts, found->second);
        if (last && run != *last) starts.push_back(i);
        last = run;
    }
    return starts;
}

// Maps each photo to its index in the card, rebuilt only when another card object comes.
// _positioned_card shares ownership, so a new card cannot turn up at the old one's address and
// pass for it. The returned map is refilled by a call with another card.
const std::map<std::filesystem::path, std::size_t>& MainWindow::_card_positions(
    const std::shared_ptr<const Card>& card) const {
    if (card != _positioned_card) {
        _card_position.clear();
        for (std::size_t i = 0; i < card->photos.size(); ++i) _card_position.emplace(card->photos[i], i);
        _positioned_card = card;
    }
    return _card_position;
}

// A build leaves out the photos whose shape is not the video's; the preview does too, once the card's heads are in.
std::pair<std::vector<std::filesystem::path>, QString> MainWindow::_apply_shape_filter(
    const std::vector<std::filesystem::path>& frames) const {
    const std::shared_ptr<const Card> card = _current_card();
    if (!card || frames.empty()) return {frames, QString()};
    const auto& positions = _card_positions(card);
    std::vector<int> tags;
    tags.reserve(card->infos.size());
    for (const PhotoInfo& info : card->infos) tags.push_back(info.orientation);
    // Like the infos, these are indexed by position in the card, not in the frames. Without a cut
    // the photos' own tags serve.
    const std::vector<int> chosen = card->split ? standing_orientations(card->infos, *card->split) : tags;
    std::vector<PhotoInfo> infos;
    std::vector<int> orientations;
    for (const auto& frame : frames) {
        const auto found = positions.find(frame);
        // One frame unknown to the card gives the whole list back unfiltered, with no note.
        if (found == positions.end()) return {frames, QString()};
        infos.push_back(card->infos[found->second]);
        orientations.push_back(chosen[found->second]);
    }
    const auto refused = refused_shapes(infos, orientations);
    if (refused.empty()) return {frames, QString()};
    std::vector<std::filesystem::path> kept;
    // Walks the refused entries beside the frames, which needs their indexes in ascending order.
    // With 1 and 3 refused out of five frames, 0, 2 and 4 are kept.
    auto next = refused.begin();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (next != refused.end() && next->first == i) ++next;
        else kept.push_back(frames[i]);
    }
    return {std::move(kept), QStringLiteral(" (%1 of another shape left out)").arg(refused.size())};
}

std::pair<std::vector<std::filesystem::path>, QString> MainWindow::_chosen_photos() const {
    const PhotoChoice choice = _photo_choice();
    const std::shared_ptr<const Card> card = _current_card();
    if (!card) {
        // The reading note appears only if the choice needs the photo heads and a read is still
        // under way.
        const bool waits = reads_heads(choice) && _captures->pending();
        return {_all_images, waits ? QStringLiteral(" (reading capture times\u2026)") : QString()};
    }
    const std::size_t sequences = card->split ? card->split->sequences.size() : 0;
    QString note;
    if (!choice.sequences.empty())
        note = QStringLiteral(" \u00B7 sequence %1 of %2").arg(choice.sequences.front()).arg(sequences);
    else if (sequences > 1)
        note = QStringLiteral(" \u00B7 %1 sequences on this card").arg(sequences);
    if (card->order == "name" && !card->backwards_in_name_order.empty())
        note += QStringLiteral(" \u00B7 capture times run backwards in name order: choose Capture time order");
    try {
        return {choose_photos(*card, choice), note};
    } catch (const Error& e) {
        // A choice the card cannot serve falls back to all photos, and the error's text joins the
        // note.
        return {_all_images, note + QStringLiteral(" (") + QString::fromUtf8(e.what()) + QLatin1Char(')')};
    }
}

void MainWindow::_read_captures() {
    // Emptying the list also resets the chosen number to 0, so whoever needs the old number must
    // take it before this call.
    _source->set_sequences(QStringLiteral("All photos (%1)").arg(_all_images.size()), {});
    // Kept while the photos are read again in time order, so the list the user just used stays.
    _source->offer_sequences(_source->order() != default_choice(option::PHOTO_ORDERS));
    if (_all_images.empty()) return _captures->cancel();
    _captures->ensure(std::filesystem::path(_source->folder().toStdString()), _all_images, _source->order());
    // With nothing left pending the result is already there, so the list is filled at once.
    if (!_captures->pending()) _on_captures_read();
}

void MainWindow::_on_captures_read() {
    const std::shared_ptr<const Card> card = _current_card();
    QStringList entries;
    QString tooltip;
    // An order other than the default keeps the row on offer, so the user can change it back.
    bool choosing = _source->order() != default_choice(option::PHOTO_ORDERS);
    if (card) {
        const CardListing listing = list_card(*card, _video->settings().fps);
        for (const SequenceEntry& entry : listing.sequences) entries << entry_text(entry);
        if (!listing.single_shots.empty())
            tooltip = QStringLiteral("Every photo, the %1 single shot(s) between the sequences too.")
                          .arg(listing.single_shots.size());
        // Several sequences, one among strays, or photos out of time order: something to choose.
        choosing = choosing || listing.sequences.size() > 1 || !listing.backwards_in_name_order.empty() ||
                   (listing.sequences.size() == 1 && !listing.single_shots.empty());
    }
    _source->set_sequences(QStringLiteral("All photos (%1)").arg(_all_images.size()), entries, tooltip);
    _source->offer_sequences(choosing);
    // A folder without a kept choice gives an empty text, which splits into one part and is passed
    // over below.
    const QStringList kept = _folder_sequences.value(_source->folder()).toString().split(QLatin1Char(':'));
    // A number counts only in the order it was kept with.
    if (kept.size() == 2 && kept[0].toStdString() == _source->order()) _source->set_sequence(kept[1].toInt());
    // Comes after the kept number, so a sequence found again by its photos wins over it.
    if (card && !_reordered_sequence.empty()) _choose_reordered_sequence(*card, entries.size());
    _on_background_changed();
}

namespace {
// Sorting by path makes the same photos compare equal whichever order the card was read in.
std::vector<std::filesystem::path> sorted_photos(const Card& card, int sequence) {
    std::vector<std::filesystem::path> photos = choose_photos(card, {.order = card.order, .sequences = {sequence}});
    std::sort(photos.begin(), photos.end());
    return photos;
}
}  // namespace

// The sequence chosen before the order changed is chosen again where the same photos form one in the new order.
void MainWindow::_choose_reordered_sequence(const Card& card, qsizetype sequences) {
    // Emptied before the search, so the wish holds for one read whether or not a match is found.
    const std::vector<std::filesystem::path> wanted = std::exchange(_reordered_sequence, {});
    for (int number = 1; number <= sequences; ++number) {
        if (sorted_photos(card, number) != wanted) continue;
        _source->set_sequence(number);
        _remember_folder_choice();
        return;
    }
}

void MainWindow::_on_choice_changed() {
    // Another order numbers the sequences anew: the list waits for the card read in that order.
    if (!_current_card() && !_all_images.empty()) {
        const std::shared_ptr<const Card> before = _captures->card();
        // Must run before _read_captures, which resets the list and with it the number. The photos
        // are kept instead, since the number means nothing in the new order.
        if (before && _source->sequence() > 0) _reordered_sequence = sorted_photos(*before, _source->sequence());
        _read_captures();
    }
    _remember_folder_choice();
    _update_selection();
}

void MainWindow::_remember_folder_choice() {
    const QString folder = _source->folder();
    const PhotoChoice choice = _photo_choice();
    if (!folder.isEmpty()) {
        // The default choice is removed rather than stored, so the map holds only folders that
        // differ from it.
        if (choice == PhotoChoice())
            _folder_sequences.remove(folder);
        else
            _folder_sequences.insert(folder, QStringLiteral("%1:%2")
                                                 .arg(QString::fromStdString(choice.order))
                                                 .arg(choice.sequences.empty() ? 0 : choice.sequences.front()));
    }
}

// Brings back the order alone, so that the card can be read in it. The number stays 0 until
// _on_captures_read has entries to choose from.
void MainWindow::_restore_folder_choice() {
    const QStringList kept = _folder_sequences.value(_source->folder()).toString().split(QLatin1Char(':'));
    _source->set_order(kept.size() == 2 ? kept[0].toStdString() : default_choice(option::PHOTO_ORDERS));
    _source->set_sequence(0);
}

}  // namespace timelapse::gui
