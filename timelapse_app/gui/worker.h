// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop's long jobs: a build, a draft and the darkness report, each run by a worker on a thread of its own.
#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <atomic>
#include <filesystem>
#include <vector>

#include "timelapse_app/builder.h"
#include "timelapse_app/darkness.h"
#include "timelapse_app/draft.h"

class QThread;

namespace timelapse::gui {

// Shared by the three workers: the cancel flag (written by the GUI thread, read by the core's CancelCheck on the
// worker thread) and the two signals every job emits. The signals cross to the GUI thread queued.
class JobWorker : public QObject {
    Q_OBJECT

public:
    void cancel() { _cancel_flag = true; }
    bool is_cancelled() const { return _cancel_flag; }

public slots:
    virtual void run() = 0;

signals:
    void progress(int current, int total, const QString& message);
    void failed(const QString& error);

protected:
    ProgressCallback progress_callback();
    CancelCheck cancel_check();

private:
    std::atomic<bool> _cancel_flag = false;
};

// A build or a draft: both end in a BuildResult (also when cancelled). Before it starts it reports the size of
// `sample_photo` (one of the photos it reads), so that the time left can weigh the stages that read photos against
// those that make frames.
class ResultWorker : public JobWorker {
    Q_OBJECT

public:
    explicit ResultWorker(std::filesystem::path sample_photo) : _sample_photo(std::move(sample_photo)) {}

signals:
    void finished(const timelapse::BuildResult& result);
    // The sample photo's size in pixels and its file's in megabytes.
    void photo_size(int width, int height, double megabytes);

protected:
    // Runs `call` with the options plus this worker's progress and cancel hooks.
    template <class Options>
    void run_with(Options options, BuildResult (*call)(const Options&));

private:
    std::filesystem::path _sample_photo;
};

class BuildWorker : public ResultWorker {
    Q_OBJECT

public:
    explicit BuildWorker(BuildOptions options, std::filesystem::path sample_photo = {})
        : ResultWorker(std::move(sample_photo)), _options(std::move(options)) {}
    void run() override;

private:
    BuildOptions _options;
};

// Renders from the preview's thumbnails; the window passes the thumbnail lookup in the options.
class DraftWorker : public ResultWorker {
    Q_OBJECT

public:
    explicit DraftWorker(DraftOptions options, std::filesystem::path sample_photo = {})
        : ResultWorker(std::move(sample_photo)), _options(std::move(options)) {}
    void run() override;

private:
    DraftOptions _options;
};

class DarknessAnalyzeWorker : public JobWorker {
    Q_OBJECT

public:
    DarknessAnalyzeWorker(std::vector<std::filesystem::path> images, double threshold,
                          int sample_limit = DEFAULT_ANALYZE_SAMPLE)
        : _images(std::move(images)), _threshold(threshold), _sample_limit(sample_limit) {}
    void run() override;

signals:
    void finished(const QString& report);

private:
    std::vector<std::filesystem::path> _images;
    double _threshold;
    int _sample_limit;
};

// A new thread (no parent) with the worker moved onto it, its run() tied to the thread's start. The caller
// connects the worker's signals and then starts the thread.
QThread* thread_for(JobWorker* worker);

// Quits the thread's event loop, waits for the thread to end, then deletes thread and worker.
void end_thread(QThread* thread, JobWorker* worker);

}  // namespace timelapse::gui

Q_DECLARE_METATYPE(timelapse::BuildResult)
