// SPDX-License-Identifier: GPL-3.0-or-later
#include "about.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "theme.h"
#include "timelapse_app/app.h"

namespace timelapse::gui {

namespace {

// Never narrower than this, so the brand row and the credits have room to breathe.
constexpr int MIN_WIDTH = 380;

// The labels and layouts are made without a parent; adding the row to the dialog's layout hands
// them to the dialog, which then deletes them. A caller that dropped the row would leak them.
QHBoxLayout* brand_row() {
    auto* badge = new QLabel;
    badge->setPixmap(logo_badge(64));
    badge->setFixedSize(64, 64);

    auto* text = new QVBoxLayout;
    text->setSpacing(4);
    text->addWidget(wordmark_plate(18), 0, Qt::AlignLeft);
    auto* version = muted_label(QStringLiteral("Version ") + QString::fromUtf8(VERSION));
    auto* tagline = new QLabel(QStringLiteral("Days in, seconds out."));
    tagline->setObjectName(QStringLiteral("Tagline"));
    // Under the wordmark's letters, not under its plate's edge.
    for (QLabel* line : {version, tagline}) {
        line->setContentsMargins(WORDMARK_INSET, 0, 0, 0);
        text->addWidget(line);
    }

    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    row->addWidget(badge, 0, Qt::AlignTop);
    row->addLayout(text, 1);
    return row;
}

// The address without its scheme: the host reads better than the full URL.
QString shown_address(const QString& address) {
    const QString scheme = QStringLiteral("https://");
    // An address with another scheme, or none, is shown whole.
    return address.startsWith(scheme) ? address.mid(scheme.size()) : address;
}

QLabel* website_label(const char* colour) {
    const QString address = QString::fromUtf8(WEBSITE);
    // The three-argument arg fills all places in one pass, so a percent sign inside the address
    // cannot be mistaken for a place of its own. The colour goes into the anchor itself so that
    // the link follows the theme's choice.
    auto* label = new QLabel(QStringLiteral("<a href=\"%1\" style=\"color: %2; text-decoration: underline;\">%3</a>")
                                 .arg(address, QString::fromUtf8(colour), shown_address(address)));
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // Without this a click would only emit linkActivated, and nothing here listens to it.
    label->setOpenExternalLinks(true);
    // Gives the full address that the visible text shortens.
    label->setToolTip(address);
    return label;
}

}  // namespace

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("About Velkora"));
    const char* link = link_colour(current());

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 22, 24, 16);
    root->setSpacing(16);
    root->addLayout(brand_row());

    auto* credits = new QLabel(QStringLiteral("Developed by <b>%1</b><br>A KOVAR project by %2")
                                   .arg(QString::fromUtf8(DEVELOPER), QString::fromUtf8(COMPANY)));
    credits->setTextFormat(Qt::RichText);
    root->addWidget(credits);
    root->addWidget(website_label(link));

    for (const QString& note : {QStringLiteral("Free software under the ") + QString::fromUtf8(LICENSE_NAME) + ".",
                                QStringLiteral("Velkora was developed with the help of AI.")}) {
        auto* label = muted_label(note);
        label->setWordWrap(true);
        root->addWidget(label);
    }

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    // Close has the reject role, so the box reports it through rejected; accepted would not fire.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    root->addWidget(buttons);
    // The dialog opens with its ring on Close, not on the link, which shows no focus.
    buttons->button(QDialogButtonBox::Close)->setFocus();

    // Measured after every row is in place, since the size is then fixed for good. A hint 340 wide
    // becomes 380, while one of 420 stays.
    const QSize hint = sizeHint();
    setFixedSize(std::max(hint.width(), MIN_WIDTH), hint.height());
}

}  // namespace timelapse::gui
