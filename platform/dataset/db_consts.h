// The dataset framework's own messages. They are the French texts of the
// platform the table component was written for; callers compare against them,
// so they are kept here once and used unchanged. "%s" and "%d" are filled with
// rtl::Format.
#pragma once

namespace db {

// These are plain C strings, so == between two of them compares addresses; compare the text
// instead. A message with placeholders matches what was raised only after it has been filled with
// the same values.
inline constexpr const char* SDataSetClosed =
    "Impossible d'effectuer cette opération sur un ensemble de données fermé";
inline constexpr const char* SDataSetOpen =
    "Impossible d'effectuer cette opération sur un ensemble de données ouvert";
inline constexpr const char* SNotEditing =
    "L'ensemble de données n'est pas en mode Edition ou Insertion";
inline constexpr const char* SDataSetReadOnly =
    "Impossible de modifier un ensemble de données en lecture seule";
inline constexpr const char* SDataSetEmpty =
    "Impossible d'effectuer cette opération sur un ensemble de données vide";
inline constexpr const char* SRecordNotFound = "Enregistrement non trouvé";
inline constexpr const char* SBookmarkNotFound = "Signet non trouvé";
inline constexpr const char* SFieldNotFound = "Champ '%s' non trouvé";
inline constexpr const char* SDuplicateFieldName = "Nom de champ '%s' en double";
// Filled in this order: field name, expected type, actual type. All three are text, so a swapped
// pair would still format and simply read wrong.
inline constexpr const char* SFieldTypeMismatch =
    "Type non concordant pour le champ '%s', attendu : %s réel : %s";
// The field name is text but both sizes are integers, unlike the type message above.
inline constexpr const char* SFieldSizeMismatch =
    "Taille non concordante pour le champ '%s', attendu : %d réel : %d";
inline constexpr const char* SFieldReadOnly = "Le champ '%s' ne peut pas être modifié";
inline constexpr const char* SFieldRequired = "Le champ '%s' doit avoir une valeur";
// The refused value comes first, then the field name, the lowest and the highest allowed value.
// All four are text, so numeric bounds are converted before the call.
inline constexpr const char* SFieldRangeError =
    "%s n'est pas une valeur correcte pour le champ '%s'. Les valeurs autorisées vont de %s à %s";
// The text that was entered comes first and the field name second, the reverse of the mismatch
// messages above. The float, boolean, date, date-time and mask messages keep this order.
inline constexpr const char* SInvalidIntegerValue =
    "'%s' n'est pas une valeur entière correcte pour le champ '%s'";
inline constexpr const char* SInvalidFloatValue =
    "'%s' n'est pas une valeur en virgule flottante correcte pour le champ '%s'";
inline constexpr const char* SInvalidBoolValue =
    "'%s' n'est pas une valeur booléenne correcte pour le champ '%s'";
inline constexpr const char* SInvalidDateValue =
    "'%s' n'est pas une date correcte pour le champ '%s'";
inline constexpr const char* SInvalidDateTimeValue =
    "'%s' n'est pas une date et heure correcte pour le champ '%s'";
// Takes a third argument, the greatest length allowed, as an integer.
inline constexpr const char* SStringTooLong =
    "'%s' est trop long pour le champ '%s' (%d caractères au plus)";
inline constexpr const char* SInvalidMaskValue =
    "'%s' ne correspond pas au masque de saisie du champ '%s'";
// Here the field name comes first again, followed by the name of the type asked for.
inline constexpr const char* SFieldAccessError =
    "Impossible d'accéder au champ '%s' en tant que type %s";
inline constexpr const char* SNotABlobField = "Le champ '%s' n'est pas un champ BLOB";
inline constexpr const char* SInvalidVarCast = "Transtypage de variant incorrect";
inline constexpr const char* SCircularDataLink = "Liaisons de données circulaires non autorisées";
inline constexpr const char* SDataSourceChange =
    "Impossible de changer la source de données pendant une opération";
inline constexpr const char* SFieldIndexError = "Indice de champ hors limites";
inline constexpr const char* SSearchNotSupported =
    "Cet ensemble de données ne permet pas de rechercher un enregistrement";
inline constexpr const char* SNoFieldDefs =
    "L'ensemble de données n'a pas de définitions de champs";

// Shown for a true or false value of a logical field.
inline constexpr const char* STextTrue = "Vrai";
inline constexpr const char* STextFalse = "Faux";

} // namespace db
