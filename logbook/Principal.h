// The main window: the patient identity, the grid of measurements, the bar
// chart of the current measurement and the toolbar with its two modes.
#pragma once

#include "logbook/Controls.h"
#include "logbook/Graphiques.h"
#include "logbook/GridModel.h"
#include "logbook/Mesures.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QTableView>
#include <QWidget>

#include <functional>
#include <memory>

class QCPBars;
class QCPTextElement;
class QCPItemText;

namespace kardilog {

class TCourbeForm;
class TProposForm;
class TQuickReportImageListe;
class TAideForm;
class TSauvegardes;

// The modal Yes/No question of every destructive or outward action: title
// "Confirmation", question icon, buttons "&Oui" and "&Non", centred on owner.
// Returns true for "&Oui".
bool ShowConfirmation(QWidget* owner, const QString& message);
// When set, answers every confirmation instead of a dialog (tests).
extern std::function<bool(const QString& message)> ConfirmationHook;
// Shows an error as the application's standard error display does.
void ShowError(QWidget* owner, const QString& message);
extern std::function<void(const QString& message)> ErrorHook;

// The identity store: key SOFTWARE/Talvenix, values Kardilog1..3.
QString ReadRegistryString(const QString& key, const QString& name);
void WriteRegistryString(const QString& key, const QString& name, const QString& value);

class TForm1 : public QWidget {
    Q_OBJECT
  public:
    // Opens the measurement table while the window is built; throws the
    // table's error when it cannot be opened.
    explicit TForm1(const QString& tableFile);
    ~TForm1() override;

    void SetWindows(TProposForm* propos, TQuickReportImageListe* liste, TCourbeForm* courbes);

    // Table and data source.
    TMesureTable Dbf1;
    void DataSource1DataChange();

    // Controls, by their component names.
    QLabel* ImageFond = nullptr;
    QLabel* Image1 = nullptr; // logo
    QLabel* Label1 = nullptr; // heading
    QLabel *Label2 = nullptr, *Label3 = nullptr, *Label5 = nullptr;
    QLineEdit* EditNOM = nullptr;
    QLineEdit* EditPRENOM = nullptr;
    QLineEdit* EditNAISSANCE = nullptr;
    TChart* DBChart1 = nullptr;
    QCPBars* Series1 = nullptr;
    QCPTextElement* ChartTitle = nullptr;
    TMark Marks[4];
    TImage *Image15 = nullptr, *Image12 = nullptr, *Image13 = nullptr, *Image14 = nullptr,
           *Image16 = nullptr;
    // The report and the exchange of measurements, under "Aide".
    TImage *Image17 = nullptr, *Image18 = nullptr, *Image19 = nullptr;
    QTableView* PrintDBGrid1 = nullptr;
    TGridModel* GridModel = nullptr;
    TImage *Image5 = nullptr, *Image6 = nullptr, *Image10 = nullptr, *Image4 = nullptr,
           *Image8 = nullptr, *Image9 = nullptr, *Image11 = nullptr, *Image7 = nullptr,
           *Image3 = nullptr;
    QLabel *Label30 = nullptr, *Label4 = nullptr, *Label6 = nullptr, *Label7 = nullptr,
           *Label8 = nullptr, *Label9 = nullptr, *Label10 = nullptr;
    QLabel* LabelCredit = nullptr;
    QLabel* LabelMail = nullptr;

    // Handlers.
    void FormShow();
    void EditNOMChange();
    void EditPRENOMChange();
    void EditNAISSANCEChange();
    void Image5Click();
    void Image10Click();
    void Image6Click();
    void Image4Click();
    void Image8Click();
    void Image9Click();
    void Image11Click();
    void Image7Click();
    void Image3Click();
    void Image16Click();
    void Image15Click();
    void Image12Click();
    void Image13Click();
    void Image14Click();
    void Image17Click(); // Rapport pour le médecin
    void Image18Click(); // Exporter les mesures
    void Image19Click(); // Importer des mesures
    void RoundChartRegion();

    // The toolbar's mode: true while Valider and Annuler show.
    bool EditingMode() const { return EditingModeV; }
    // The question every store of a measurement asks first, whatever its
    // path: a measurement that cannot be stored is refused with its reason,
    // an implausible one is asked about. False keeps it in editing.
    bool MesureAcceptee(const TMesure& m);
    // Reads the rows again when another program changed the table (on
    // activation of the window and every kSurveillanceMs).
    void SurveillerTable();
    static constexpr int kSurveillanceMs = 2000;
    // The whole table as the copy puts it on the clipboard.
    QString CopyText();
    // The help window (created on first use).
    TAideForm* Aide();
    // Set by the quit action; the application then ends.
    bool Terminated = false;
    // The day's backup and "Restaurer une sauvegarde" (Ctrl+R, the help page).
    TSauvegardes* Sauvegardes = nullptr;

  protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    bool event(QEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

  private:
    // The steps of the construction: the controls of each part of the
    // window, the table opened (its error ends the
    // construction) and the grid bound to it.
    void CreerEntete();
    void CreerIdentite();
    void CreerGraphique();
    void CreerBoutonsDuGraphique();
    void CreerGrille();
    void CreerBarreDOutils();
    void CreerPied();
    void OuvrirTable(const QString& tableFile);
    void LierGrille();
    void RestMode();
    void EditMode();
    // Runs an action, reporting what it throws with the standard error display.
    void Guard(const std::function<void()>& action);
    void SyncGridCurrent();
    QString NaissanceText() const;
    // The grid refused a typed value: the reason is shown, and the cell is
    // edited again with the text typed.
    void CellRefused(const QModelIndex& index, const QString& typed, const QString& reason);
    // A read-only table: the editing buttons say why they cannot be used.
    bool RefuseReadOnly();

    bool EditingModeV = false;
    bool Shown = false;
    // A refused cell waiting to be edited again: the grid does not leave its row.
    bool CellPending = false;
    TProposForm* ProposForm = nullptr;
    TQuickReportImageListe* QuickReportImageListe = nullptr;
    TCourbeForm* CourbeForm = nullptr;
    std::unique_ptr<TAideForm> AideForm;
};

} // namespace kardilog
