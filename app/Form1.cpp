/*
 * Builds the main window's widgets at fixed twip positions, then serves as the FormControls that
 * its own Form1Logic drives. User input reaches the logic through signal connections, the
 * Enter-event filter and the window's own change, close and mouse-move handlers; the logic answers
 * through the FormControls overrides here. Widgets are created in the constructor body, after
 * logic_ is constructed, so nothing may call those overrides before the body has run. Progress for
 * one archive shows only after a one-second delay, and the folder message and folder picker open
 * without blocking the window's thread.
 */
#include "Form1.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QSystemTrayIcon>

#include "Folder.h"
#include "Twips.h"

// The icons are compiled into this static library; nothing else would
// pull their initialiser into the program.
static void InitIconResources()
{
    // Registers the compiled icons resource so the ":/brackenfold/" paths resolve; the constructor
    // runs this before the tray icon is loaded from it.
    Q_INIT_RESOURCE(icons);
}

namespace bf {

namespace {

// One icon holding 16, 32 and 48 pixel images, from which Qt picks the one nearest the size it is
// drawn at.
QIcon AppIcon()
{
    QIcon icon;
    for (const char* size : {"16", "32", "48"})
        icon.addFile(QStringLiteral(":/brackenfold/brackenfold-%1.png").arg(QLatin1String(size)));
    return icon;
}

// The hot spot of the first image in a .cur file (its directory entry's
// planes and bit-count fields); the centre when the file has none.
QPoint CursorHotSpot(const QString& path, const QSize& size)
{
    // Any failure to open or parse falls back to the image's centre, so the cursor still works
    // with its click point in the middle.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {size.width() / 2, size.height() / 2};
    // Fourteen bytes cover the 6-byte header (reserved, type, count) and the first directory entry
    // up to its hot-spot words at offsets 10 and 12.
    const QByteArray head = file.read(14);
    // Little-endian 16-bit read: bytes 0x05 0x01 give 5 + 256 = 261. It is only called after the
    // size check passes, because || stops at a short read.
    auto u16 = [&head](int at) { return int(uchar(head[at])) | (int(uchar(head[at + 1])) << 8); };
    // Accepts only a reserved word of 0, a type of 2 (cursor) and at least one image.
    if (head.size() < 14 || u16(0) != 0 || u16(2) != 2 || u16(4) < 1)
        return {size.width() / 2, size.height() / 2};
    // Clamped inside the image: a hot spot of 40 on a 32-pixel-wide image becomes 31.
    return {qMin(u16(10), size.width() - 1), qMin(u16(12), size.height() - 1)};
}

}  // namespace

// Members are built in declaration order: the tray backend, then the tray control that uses it,
// then logic_, which may only keep references at that point because no widget exists yet. The
// flags leave out a maximise button.
Form1::Form1(SettingsStore& settings, Monitoring& monitoring, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      trayAvailable(&QSystemTrayIcon::isSystemTrayAvailable),
      handPointer_(Qt::PointingHandCursor),
      notifyArea_(nullptr),
      cSysTray1_(notifyArea_, (InitIconResources(), TrayPicture::FromIcon(QIcon(QStringLiteral(":/brackenfold/tray-32.png"))))),
      logic_(*this, settings, cSysTray1_, monitoring)
{
    // The control comes with its saved state: not shown, its own icon, its default tip.
    cSysTray1_.ReadProperties({false, nullptr, QString::fromLatin1(kDefaultTrayTip)});

    setObjectName(QStringLiteral("Form1"));
    setWindowIcon(AppIcon());
    setFont(QFont(QStringLiteral("Arial"), 9, QFont::Bold));
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
    setAutoFillBackground(true);
    // Tracking delivers mouse moves over the bare form with no button held, which mouseMoveEvent
    // uses to restore the default pointer.
    setMouseTracking(true);

    const qreal dpi = logicalDpiY();
    // Sizes are kept in twips and converted at the logical vertical DPI; the window cannot be
    // resized.
    setFixedSize(TwipsToPixels(kFormWidthTwips, dpi), TwipsToPixels(kFormHeightTwips, dpi));

    label1_ = new QLabel(QStringLiteral("Select a Folder:"), this);
    text1_ = new QLineEdit(this);
    check1_ = new QPushButton(QStringLiteral("..."), this);
    includeSubDirCheck_ = new QCheckBox(QStringLiteral("Include Sub Folders"), this);
    check5_ = new QCheckBox(QStringLiteral("Load this software on Windows startup"), this);
    check8_ = new QCheckBox(QStringLiteral("Start in system tray"), this);
    frame1_ = new QGroupBox(QStringLiteral("Option"), this);
    option1_ = new QRadioButton(QStringLiteral("Extract zip to new subfolder"), frame1_);
    option2_ = new QRadioButton(QStringLiteral("Extract zip to same folder"), frame1_);
    list1_ = new QListWidget(this);
    check3_ = new QPushButton(AppIcon(), QStringLiteral("Start Monitoring"), this);
    check2_ = new QPushButton(AppIcon(), QStringLiteral("Stop Monitoring"), this);
    check4_ = new QPushButton(AppIcon(), QStringLiteral("View Log"), this);
    progress_ = new QProgressBar(frame1_);

    const std::pair<Control, QWidget*> named[] = {
        {Control::Label1, label1_}, {Control::Text1, text1_}, {Control::Check1, check1_},
        {Control::IncludeSubDirCheck, includeSubDirCheck_}, {Control::Check5, check5_}, {Control::Check8, check8_},
        {Control::Frame1, frame1_}, {Control::Option1, option1_}, {Control::Option2, option2_},
        {Control::List1, list1_}, {Control::Check3, check3_}, {Control::Check2, check2_}, {Control::Check4, check4_},
    };
    // Indexed by the Control value, so this order must match the enum exactly: Form is 0 and
    // Check4 is 13.
    static const char* const names[] = {"Form1", "Label1", "Text1", "Check1", "IncludeSubDirCheck", "Check5", "Check8",
                                        "Frame1", "Option1", "Option2", "List1", "Check3", "Check2", "Check4"};
    for (const auto& [control, widget] : named) {
        widget->setObjectName(QString::fromLatin1(names[static_cast<int>(control)]));
        // The filter lets eventFilter see each control's Enter event for the pointer logic; the
        // progress bar is not in this list.
        widget->installEventFilter(this);
    }
    // Each listed control gets its rectangle from kControlPlaces, converted at the same DPI.
    for (const ControlPlace& place : kControlPlaces)
        ControlWidget(place.control)->setGeometry(TwipsRect(place, dpi));
    // The label is sized to its text: widen it where this font runs wider.
    label1_->resize(qMax(label1_->width(), label1_->sizeHint().width()), label1_->height());
    progress_->setObjectName(QStringLiteral("Progress"));
    progress_->setGeometry(TwipsRect(kProgressPlace, dpi));
    // Tenths of a percent, so ShowProgress can give 25.7% as 257.
    progress_->setRange(0, 1000);
    progress_->hide();
    // The bar appears only if one archive's progress runs past a second; ShowProgress restarts the
    // timer and HideProgress stops it.
    progressDelay_.setSingleShot(true);
    progressDelay_.setInterval(1000);
    connect(&progressDelay_, &QTimer::timeout, progress_, &QWidget::show);

    QPalette black = includeSubDirCheck_->palette();
    black.setColor(QPalette::WindowText, Qt::black);
    includeSubDirCheck_->setPalette(black);
    includeSubDirCheck_->setCursor(Qt::PointingHandCursor);
    // Defaults until Form_Load restores saved values: sub-folders included and the new-sub-folder
    // option.
    includeSubDirCheck_->setChecked(true);
    option1_->setChecked(true);
    list1_->setToolTip(QStringLiteral("List of all changes"));
    // Checkable so that a click leaves the button checked; Form1Logic::PressOnce treats checked as
    // a fresh press and puts the button back up.
    for (QPushButton* button : {check1_, check2_, check3_, check4_})
        button->setCheckable(true);
    // Stop shows only while monitoring runs; Check3_Click and Check2_Click swap the two.
    check2_->hide();

    connect(check1_, &QPushButton::clicked, this, [this] { logic_.Check1_Click(); });
    connect(check2_, &QPushButton::clicked, this, [this] { logic_.Check2_Click(); });
    connect(check3_, &QPushButton::clicked, this, [this] { logic_.Check3_Click(); });
    connect(check4_, &QPushButton::clicked, this, [this] { logic_.Check4_Click(); });
    connect(check5_, &QCheckBox::clicked, this, [this] { logic_.Check5_Click(); });
    connect(check8_, &QCheckBox::clicked, this, [this] { logic_.Check8_Click(); });
    // toggled fires for both the button turned off and the one turned on; only the one turned on
    // runs its handler, so one change gives one call.
    connect(option1_, &QRadioButton::toggled, this, [this](bool on) { if (on) logic_.Option1_Click(); });
    connect(option2_, &QRadioButton::toggled, this, [this](bool on) { if (on) logic_.Option2_Click(); });
}

Form1::~Form1() = default;

// Maps each Control to its widget; Form maps to the window itself, and a value outside the enum
// gives null.
QWidget* Form1::ControlWidget(Control control) const
{
    switch (control) {
    case Control::Form: return const_cast<Form1*>(this);
    case Control::Label1: return label1_;
    case Control::Text1: return text1_;
    case Control::Check1: return check1_;
    case Control::IncludeSubDirCheck: return includeSubDirCheck_;
    case Control::Check5: return check5_;
    case Control::Check8: return check8_;
    case Control::Frame1: return frame1_;
    case Control::Option1: return option1_;
    case Control::Option2: return option2_;
    case Control::List1: return list1_;
    case Control::Check3: return check3_;
    case Control::Check2: return check2_;
    case Control::Check4: return check4_;
    }
    return nullptr;
}

// Null for controls that are not buttons (the label, text box, frame, list and form), which makes
// IsChecked false and SetChecked a no-op for them.
QAbstractButton* Form1::Box(Control box) const
{
    return qobject_cast<QAbstractButton*>(ControlWidget(box));
}

void Form1::SetCaption(const QString& caption) { setWindowTitle(caption); }
QSize Form1::OuterSize() const { return frameGeometry().size(); }
QRect Form1::ScreenArea() const { return screen() ? screen()->geometry() : QRect(); }
void Form1::MoveTo(const QPoint& topLeft) { move(topLeft); }

// On a read failure the previous pointer, the system pointing hand at first, stays in place.
bool Form1::LoadHandPointer(const QString& path)
{
    QImageReader reader(path);
    const QImage image = reader.read();
    if (image.isNull())
        return false;
    const QPoint hot = CursorHotSpot(path, image.size());
    handPointer_ = QCursor(QPixmap::fromImage(image), hot.x(), hot.y());
    return true;
}

void Form1::SetPointerCustom(bool custom)
{
    if (custom)
        setCursor(handPointer_);
    else
        unsetCursor();
}

bool Form1::IsMinimized() const { return windowState() & Qt::WindowMinimized; }

void Form1::SetMinimized(bool minimized)
{
    // Only the minimised bit changes; the other state bits are kept.
    setWindowState(minimized ? (windowState() | Qt::WindowMinimized) : (windowState() & ~Qt::WindowMinimized));
}

bool Form1::IsShown() const { return isVisible(); }

void Form1::SetShown(bool shown)
{
    setVisible(shown);
    // A minimised window is only made visible, not raised or activated.
    if (shown && !IsMinimized()) {
        raise();
        activateWindow();
    }
}

// An empty trayAvailable counts as no notification area.
bool Form1::TrayAvailable() const { return trayAvailable && trayAvailable(); }
QString Form1::Text1() const { return text1_->text(); }
void Form1::SetText1(const QString& text) { text1_->setText(text); }
bool Form1::IsOption1Selected() const { return option1_->isChecked(); }

void Form1::SelectOption(int option)
{
    // Blocked so that selecting raises no toggled and therefore no Option handler; any value other
    // than 1 selects option 2.
    const QSignalBlocker block1(option1_);
    const QSignalBlocker block2(option2_);
    (option == 1 ? option1_ : option2_)->setChecked(true);
}

bool Form1::IsChecked(Control box) const
{
    const QAbstractButton* button = Box(box);
    return button && button->isChecked();
}

void Form1::SetChecked(Control box, bool checked)
{
    if (QAbstractButton* button = Box(box))
        button->setChecked(checked);
}

bool Form1::IsControlVisible(Control control) const
{
    // Visibility is judged relative to the form, so a control still reads as visible while the
    // whole window is hidden in the tray.
    return ControlWidget(control)->isVisibleTo(const_cast<Form1*>(this));
}

void Form1::SetControlVisible(Control control, bool visible)
{
    ControlWidget(control)->setVisible(visible);
}

void Form1::AddListItem(const QString& line)
{
    QScrollBar* bar = list1_->verticalScrollBar();
    // New lines are followed only when the list was already scrolled to the end; an empty list
    // counts as at the end, with value and maximum both 0.
    const bool atEnd = bar->value() == bar->maximum();
    list1_->addItem(line);
    if (atEnd)
        list1_->scrollToBottom();
}

void Form1::BrowseForFolder(const QString& title)
{
    // Returns at once; the chosen path, or empty text on cancel, reaches FolderChosen when the
    // picker closes.
    bf::BrowseForFolder(this, title, [this](const QString& path) { logic_.FolderChosen(path); });
}

void Form1::ShowFolderMessage()
{
    // The QPointer goes null when the box closes and deletes itself, so only one box is open at a
    // time and reports that arrive while it is open are dropped.
    if (folderMessage_)
        return;
    folderMessage_ = new QMessageBox(QMessageBox::NoIcon, QString::fromLatin1(kCaption),
                                     QStringLiteral("Please Check that Folder Exists"), QMessageBox::Ok, this);
    folderMessage_->setObjectName(QStringLiteral("FolderMessage"));
    folderMessage_->setAttribute(Qt::WA_DeleteOnClose);
    folderMessage_->open();
}

void Form1::OpenUrl(const QUrl& url)
{
    QDesktopServices::openUrl(url);
}

void Form1::ShowProgress(const QString& archive, qint64 done, qint64 total)
{
    // A different archive restarts the one-second delay with the bar hidden and puts the full path
    // in its tooltip; the same archive only moves the value.
    if (archive != progressArchive_) {
        progressArchive_ = archive;
        progress_->hide();
        progressDelay_.start();
        progress_->setToolTip(archive);
    }
    // Scaled to 0..1000 and clamped: 300 of 1200 bytes gives 250, and a total of 0 is divided as
    // 1.
    progress_->setValue(static_cast<int>(qBound(qint64(0), done * 1000 / qMax(total, qint64(1)), qint64(1000))));
    UpdateProgressText();
}

void Form1::UpdateProgressText()
{
    const QString name = QFileInfo(progressArchive_).fileName();
    // Whole percent from tenths: 257 shows as 25%.
    const QString percent = QStringLiteral(" %1%").arg(progress_->value() / 10);
    // Leaves 8 pixels of margin; the file name is shortened in the middle to fit beside the
    // percentage.
    const int room = progress_->width() - progress_->fontMetrics().horizontalAdvance(percent) - 8;
    progress_->setFormat(progress_->fontMetrics().elidedText(name, Qt::ElideMiddle, room) + percent);
}

void Form1::HideProgress()
{
    progressDelay_.stop();
    progress_->hide();
    // Cleared so that the next report, even for the same archive, starts the delay again.
    progressArchive_.clear();
}

void Form1::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Hiding while the window manager is still minimising confuses some of
    // them; hide once the state change has been delivered.
    if (event->type() == QEvent::WindowStateChange && IsMinimized())
        QMetaObject::invokeMethod(this, [this] { logic_.Form_Resize(); }, Qt::QueuedConnection);
}

// Always accepted; the logic takes the tray icon down and closes monitoring before closed is
// emitted.
void Form1::closeEvent(QCloseEvent* event)
{
    logic_.Form_QueryUnload();
    event->accept();
    emit closed();
}

void Form1::mouseMoveEvent(QMouseEvent* event)
{
    logic_.MouseMove(Control::Form);
    QWidget::mouseMoveEvent(event);
}

bool Form1::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Enter) {
        for (const ControlPlace& place : kControlPlaces) {
            // Only widgets listed in kControlPlaces report; the event still goes on to the base
            // filter, which does not consume it.
            if (ControlWidget(place.control) == watched) {
                logic_.MouseMove(place.control);
                break;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace bf
