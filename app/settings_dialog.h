// The dialog of the run's settings (menu 生成): each setting with a short
// explanation, three presets and the defaults, and the command line that
// writes the same samples.
#pragma once

#include <QtWidgets/QDialog>

#include "run_settings.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QSpinBox;

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    SettingsDialog(const RunSettings& settings, QWidget* parent);

    // What the controls say now.
    RunSettings settings() const;
    // Puts `settings` into the controls.
    void show_settings(const RunSettings& settings);
    // The model directory and length the command line shows with the settings.
    void set_run_context(const QString& model_dir, int length);
    // `plumaris-cli generate` with the flags that write the same samples as
    // the window's run, the draft saved to draft.txt.
    QString command_line() const;

private:
    QDoubleSpinBox* temperature_;
    QSpinBox* top_k_;
    QDoubleSpinBox* top_p_;
    QDoubleSpinBox* penalty_;
    QComboBox* sampler_;
    QSpinBox* samples_;
    QCheckBox* fixed_seed_;
    QSpinBox* seed_;
    QSpinBox* threads_;
    QComboBox* reading_;
    QLineEdit* command_;
    QString model_dir_ = QStringLiteral("MODEL");
    int length_ = 0;

    void show_command_line();
};
