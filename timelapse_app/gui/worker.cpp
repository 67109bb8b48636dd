// SPDX-License-Identifier: GPL-3.0-or-later
#include "worker.h"

#include <QThread>
#include <exception>
#include <optional>

#include "timelapse_app/jpeg.h"
#include "timelapse_app/images.h"
#include "timelapse_app/raw.h"

namespace timelapse::gui {

// Carries the long jobs to threads of their own and turns their callbacks, results and exceptions
// into Qt signals. thread_for ties a worker's run() to the start of a new thread; run() hands the
// core two hooks, one emitting progress and one reading the cancel flag, both holding a raw
// pointer to the worker. A std::exception ends the job as failed. end_thread comes last, since it
// destroys both objects.
ProgressCallback JobWorker::progress_callback() {
    return [this](long long current, long long total, const std::string& message) {
        emit progress(static_cast<int>(current), static_cast<int>(total), QString::fromStdString(message));
    };
}

CancelCheck JobWorker::cancel_check() {
    return [this] { return is_cancelled(); };
}

namespace {

// Runs `call`; any error ends as the worker's failed signal with its one-line message.
template <class Call>
void reporting_errors(JobWorker& worker, Call&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        emit worker.failed(QString::fromStdString(e.what()));
    }
}

// A photo that cannot be read is the job's to report; the time left then assumes a usual size.
std::optional<JpegSize> size_of(const std::filesystem::path& photo) {
    try {
        if (has_raw_extension(photo)) return raw_upright_size(photo);
        return jpeg_size(read_file(photo));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

template <class Options>
void ResultWorker::run_with(Options options, BuildResult (*call)(const Options&)) {
    if (!_sample_photo.empty())
        if (const auto size = size_of(_sample_photo)) {
            // The error_code overload keeps a failed size query from throwing here, outside
            // reporting_errors; 0.0 is then reported. A file of 7,500,000 bytes gives 7.5.
            std::error_code unknown;
            const auto bytes = std::filesystem::file_size(_sample_photo, unknown);
            emit photo_size(size->width, size->height, unknown ? 0.0 : static_cast<double>(bytes) / 1e6);
        }
    reporting_errors(*this, [&] {
        // `options` is this call's own copy, so the hooks never land in the worker's stored
        // options.
        options.progress = progress_callback();
        options.cancel_check = cancel_check();
        emit finished(call(options));
    });
}

void BuildWorker::run() { run_with(_options, build_timelapse); }

void DraftWorker::run() { run_with(_options, build_draft); }

void DarknessAnalyzeWorker::run() {
    reporting_errors(*this, [this] {
        const std::string report =
            darkness_report(_images, _threshold, {}, _sample_limit, progress_callback(), cancel_check());
        // Read again because the report may return normally after a cancel.
        if (is_cancelled())
            emit failed(QStringLiteral("Cancelled."));
        else
            emit finished(QString::fromStdString(report));
    });
}

QThread* thread_for(JobWorker* worker) {
    auto* thread = new QThread;
    worker->moveToThread(thread);
    QObject::connect(thread, &QThread::started, worker, &JobWorker::run);
    return thread;
}

void end_thread(QThread* thread, JobWorker* worker) {
    thread->quit();
    // quit() only ends the event loop, so a run() in progress finishes first and this call blocks
    // until then. Deleting before it would pull the worker from under its own code.
    thread->wait();
    delete thread;
    delete worker;
}

}  // namespace timelapse::gui
