#pragma once
// The about box: the server's picture alone, without a caption. A click on
// the picture or Escape closes it.
#include <QDialog>

class CAboutDlg : public QDialog {
public:
    explicit CAboutDlg(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
};
