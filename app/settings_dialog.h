// The dialog of the run's settings (menu 生成): each setting with a short
// explanation, three presets and the defaults.
#pragma once

#include <QtWidgets/QDialog>

#include "run_settings.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QSpinBox;

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    SettingsDialog(const RunSettings& settings, QWidget* parent);

    // What the controls say now.
    RunSettings settings() const;
    // Puts `settings` into the controls.
    void show_settings(const RunSettings& settings);

private:
    QDoubleSpinBox* temperature_;
    QSpinBox* top_k_;
    QDoubleSpinBox* top_p_;
    QDoubleSpinBox* penalty_;
    QComboBox* sampler_;
    QSpinBox* samples_;
    QCheckBox* fixed_seed_;
    QSpinBox* seed_;
    QComboBox* reading_;
};
