/*
 * Builds the settings form, moves a RunSettings into and out of its controls and keeps a pasteable
 * command line in step with them. The controls themselves hold the current settings: show_settings
 * writes them and settings() reads them back. Once the constructor has connected the controls, a
 * change in one runs show_command_line, which builds the text anew from settings() and from the
 * model directory and length given to set_run_context.
 */
#include "settings_dialog.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QDoubleSpinBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSpinBox>
#include <QtWidgets/QVBoxLayout>

#include <QtCore/QRegularExpression>

#include <limits>

#include "sampling_settings.h"

namespace {

// A control with its explanation under it, in the dialog's own font, smaller.
QWidget* explained(QWidget* control, const QString& explanation) {
    // The box and the label start without a parent; adding them to a layout gives them one, and
    // the control moves into the box in the same way. The caller has to place the returned box in
    // a layout, or nothing owns it.
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(control);
    auto* label = new QLabel(explanation);
    label->setWordWrap(true);
    // Keeps Qt from guessing the format, so an explanation or its translation is never read as
    // markup.
    label->setTextFormat(Qt::PlainText);
    QFont small = label->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    label->setFont(small);
    label->setStyleSheet(QStringLiteral("color: palette(mid);"));
    layout->addWidget(label);
    return box;
}

// The values the sampling record takes for the setting: what the command
// line and the server take too.
void set_range(QDoubleSpinBox* box, const plumaris::SettingBounds& bounds) { box->setRange(bounds.low, bounds.high); }

}  // namespace

// The order matters: the controls are created, then filled by show_settings, and only then
// connected to show_command_line. The first fill therefore does not write the command line;
// set_run_context or the first change of a control does.
SettingsDialog::SettingsDialog(const RunSettings& settings, QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Generation settings"));
    auto* form = new QFormLayout;

    temperature_ = new QDoubleSpinBox;
    set_range(temperature_, plumaris::kTemperatureBounds);
    temperature_->setSingleStep(0.1);
    // The spin box rounds to the decimals it shows, so a temperature of 0.734 put in comes back
    // from settings() as 0.73.
    temperature_->setDecimals(2);
    form->addRow(tr("Temperature"), explained(temperature_, tr("Below 1 the samples keep to likely words; above 1 "
                                                               "they take more chances.")));
    top_k_ = new QSpinBox;
    top_k_->setRange(static_cast<int>(plumaris::kTopKBounds.low), static_cast<int>(plumaris::kTopKBounds.high));
    form->addRow(tr("Top-k"), explained(top_k_, tr("Each word is drawn from this many likeliest ones (0: from all).")));
    top_p_ = new QDoubleSpinBox;
    set_range(top_p_, plumaris::kTopPBounds);
    top_p_->setSingleStep(0.05);
    top_p_->setDecimals(2);
    form->addRow(tr("Top-p"), explained(top_p_, tr("Only the likeliest words that together make up this share "
                                                     "(0: off).")));
    penalty_ = new QDoubleSpinBox;
    set_range(penalty_, plumaris::kRepetitionPenaltyBounds);
    penalty_->setSingleStep(0.05);
    penalty_->setDecimals(2);
    form->addRow(tr("Repetition penalty"), explained(penalty_, tr("Above 1, words already in the text become less "
                                                                  "likely to come again.")));
    sampler_ = new QComboBox;
    // The position carries the meaning: settings() and show_settings take index 1 as the cached
    // sampler. Reordering these items without changing both would swap the samplers.
    sampler_->addItem(tr("Standard"));
    sampler_->addItem(tr("Cached"));
    form->addRow(tr("Sampler"), explained(sampler_, tr("The standard sampler never writes [UNK] and applies the "
                                                       "penalty; the cached one is quicker but stops at the end of "
                                                       "the model's context.")));
    samples_ = new QSpinBox;
    // The same limits as in RunSettings::from_json. Widening only this one would let the dialog
    // give a number that falls back to the default when it is loaded.
    samples_->setRange(1, 8);
    form->addRow(tr("Samples per run"), explained(samples_, tr("How many samples each Start writes.")));
    fixed_seed_ = new QCheckBox(tr("Fixed seed"));
    seed_ = new QSpinBox;
    // QSpinBox holds an int, so the dialog offers seeds from 0 to 2147483647 although RunSettings
    // stores 64 bits; show_settings brings larger ones down to fit.
    seed_->setRange(0, std::numeric_limits<int>::max());
    auto* seed_row = new QWidget;
    auto* seed_layout = new QHBoxLayout(seed_row);
    seed_layout->setContentsMargins(0, 0, 0, 0);
    seed_layout->addWidget(fixed_seed_);
    seed_layout->addWidget(seed_);
    connect(fixed_seed_, &QCheckBox::toggled, seed_, &QWidget::setEnabled);
    form->addRow(tr("Seed"), explained(seed_row, tr("With a fixed seed the same prompt and settings give the same "
                                                    "samples every time; otherwise each run is new.")));
    reading_ = new QComboBox;
    // As with the sampler, the position is what counts: index 1 means the whole draft.
    reading_->addItem(tr("The last line"));
    reading_->addItem(tr("The whole draft"));
    form->addRow(tr("The model reads"), explained(reading_, tr("The whole draft: as much of its end as leaves room "
                                                               "for the new words in the model's context.")));

    threads_ = new QSpinBox;
    threads_->setRange(0, 256);
    // The special text replaces the minimum value, so "Automatic" is the number 0, for which
    // command_flags leaves out --threads.
    threads_->setSpecialValueText(tr("Automatic"));
    form->addRow(tr("Threads"), explained(threads_, tr("Compute threads for a run. Automatic takes one per physical "
                                                       "core, which leaves the other programs room; the samples are "
                                                       "the same at every count.")));

    auto* presets = new QHBoxLayout;
    // The click handler copies the function pointer, because it runs long after this helper's own
    // parameters and the constructor's locals are gone.
    const auto preset = [&](const QString& name, RunSettings (*make)()) {
        auto* button = new QPushButton(name);
        connect(button, &QPushButton::clicked, this, [this, make] {
            RunSettings s = make();
            const RunSettings now = this->settings();  // a preset sets how adventurous, not how many or which seed
            // Bold pressed with 8 samples and a fixed seed keeps both and changes the sampling
            // values. The sampler is not carried over, so a preset also puts it back to its
            // default. A new setting that presets should leave alone needs a line here.
            s.samples = now.samples;
            s.fixed_seed = now.fixed_seed;
            s.seed = now.seed;
            s.whole_draft = now.whole_draft;
            s.threads = now.threads;
            show_settings(s);
        });
        presets->addWidget(button);
    };
    preset(tr("Careful"), &RunSettings::careful);
    preset(tr("Balanced"), &RunSettings::balanced);
    preset(tr("Bold"), &RunSettings::bold);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel |
                                         QDialogButtonBox::RestoreDefaults);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Unlike the presets, this also resets the samples, seed, reading mode and threads. The button
    // neither accepts nor rejects, so the dialog stays open.
    connect(buttons->button(QDialogButtonBox::RestoreDefaults), &QPushButton::clicked, this,
            [this] { show_settings(RunSettings{}); });

    command_ = new QLineEdit;
    command_->setObjectName(QStringLiteral("commandLine"));
    command_->setReadOnly(true);  // to select and copy
    auto* command_form = new QFormLayout;
    command_form->addRow(tr("Command line"),
                         explained(command_, tr("Writes the same samples in a terminal, the draft saved as "
                                                "draft.txt (with a fixed seed, the very same).")));

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(presets);
    layout->addLayout(command_form);
    layout->addWidget(buttons);
    show_settings(settings);
    // A control missing from these connections would leave the command line out of date when it
    // changes. The overload is named because valueChanged can have more than one signature.
    for (QDoubleSpinBox* box : {temperature_, top_p_, penalty_}) {
        connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, &SettingsDialog::show_command_line);
    }
    for (QSpinBox* box : {top_k_, samples_, seed_, threads_}) {
        connect(box, QOverload<int>::of(&QSpinBox::valueChanged), this, &SettingsDialog::show_command_line);
    }
    for (QComboBox* box : {sampler_, reading_}) {
        connect(box, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &SettingsDialog::show_command_line);
    }
    connect(fixed_seed_, &QCheckBox::toggled, this, &SettingsDialog::show_command_line);
}

// A length of 0 or less leaves --length out of the command.
void SettingsDialog::set_run_context(const QString& model_dir, int length) {
    model_dir_ = model_dir;
    length_ = length;
    show_command_line();
}

QString SettingsDialog::command_line() const {
    // Quoted for a POSIX shell when a word needs it, so the line pastes as it is.
    const auto quoted = [](const QString& word) {
        // Words made only of these characters pass unchanged. An empty word has to be quoted, or
        // it would vanish from the command and the next word would take its place.
        if (!word.isEmpty() && !word.contains(QRegularExpression(QStringLiteral("[^A-Za-z0-9_./=:-]")))) return word;
        QString inner = word;
        // A single quote cannot stand inside single quotes, so each one closes the quoting, adds
        // an escaped quote and opens it again: it's becomes 'it'\''s'.
        inner.replace(QStringLiteral("'"), QStringLiteral("'\\''"));
        return QStringLiteral("'") + inner + QStringLiteral("'");
    };
    QStringList words{QStringLiteral("plumaris-cli"), QStringLiteral("generate"), QStringLiteral("--model"),
                      model_dir_, QStringLiteral("--prompt-file"), QStringLiteral("draft.txt")};
    if (length_ > 0) words << QStringLiteral("--length") << QString::number(length_);
    words << settings().command_flags();
    // Quoting comes last and word by word, so a model directory such as "my model" stays one
    // argument while the spaces added by the join separate the words.
    for (QString& word : words) word = quoted(word);
    return words.join(QLatin1Char(' '));
}

void SettingsDialog::show_command_line() {
    command_->setText(command_line());
    command_->setCursorPosition(0);  // the command's start in view
}

RunSettings SettingsDialog::settings() const {
    RunSettings s;
    s.temperature = temperature_->value();
    s.top_k = top_k_->value();
    s.top_p = top_p_->value();
    s.repetition_penalty = penalty_->value();
    s.cached_sampler = sampler_->currentIndex() == 1;
    s.samples = samples_->value();
    s.fixed_seed = fixed_seed_->isChecked();
    // The control's range starts at 0, so the cast never meets a negative number.
    s.seed = static_cast<uint64_t>(seed_->value());
    s.whole_draft = reading_->currentIndex() == 1;
    s.threads = threads_->value();
    return s;
}

// Each setter that changes a value rebuilds the command line once the signals are connected. The
// texts in between mix old and new settings; the last change leaves the complete set.
void SettingsDialog::show_settings(const RunSettings& s) {
    temperature_->setValue(s.temperature);
    top_k_->setValue(s.top_k);
    top_p_->setValue(s.top_p);
    penalty_->setValue(s.repetition_penalty);
    sampler_->setCurrentIndex(s.cached_sampler ? 1 : 0);
    samples_->setValue(s.samples);
    fixed_seed_->setChecked(s.fixed_seed);
    // The limit is applied before the cast: 5000000000 becomes 2147483647, where a bare cast would
    // typically wrap it to 705032704.
    seed_->setValue(static_cast<int>(std::min<uint64_t>(s.seed, std::numeric_limits<int>::max())));
    // toggled is emitted only when the check mark changes. Without this line a new dialog opened
    // with no fixed seed would leave the seed field enabled, as the box starts unchecked.
    seed_->setEnabled(s.fixed_seed);
    reading_->setCurrentIndex(s.whole_draft ? 1 : 0);
    threads_->setValue(s.threads);
}
