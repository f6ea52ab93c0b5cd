#pragma once
// Internal: the rows of a model that lists something of the service (the processes, a
// file area), with what every such model does the same way: one listing at a time
// (Refresher), answers of an earlier target dropped, the error text of the last refresh,
// and the signals refreshingChanged(), errorStringChanged(), countChanged(), refreshed()
// and refreshFailed() of the model.
#include <client/Operation.h>

#include <functional>

#include "models/Refresher_p.h"
#include "models/RowSync_p.h"

namespace Srv {
namespace Cli {
namespace Detail {

template <typename Row>
struct ListedRows
{
    ListedRows(QObject* owner, std::function<void()> query) : refresher(owner, std::move(query)) {}

    /// Empties \a model for a new target; the listing in flight is dropped.
    template <typename Model>
    void reset(Model* model)
    {
        const bool wasRefreshing = refresher.isQuerying();
        ++generation;
        refresher.reset();
        const bool hadRows = !rows.isEmpty();
        (model->*&ModelAccess::beginResetModel)();
        rows.clear();
        (model->*&ModelAccess::endResetModel)();
        if (hadRows)
            Q_EMIT model->countChanged();
        if (wasRefreshing)
            Q_EMIT model->refreshingChanged();
    }

    /// Takes the answer of \a listing, just sent, into the rows through \a apply (which
    /// brings rows in line with the answer).
    template <typename Model, typename T, typename Apply>
    void take(Model* model, ValueOperation<T>* listing, Apply apply)
    {
        take(model, listing, apply, [](const ClientError&) { return false; }, [] {});
    }
    /// The same, and a failure that \a isNone recognises counts as an answer that lists
    /// nothing, taken through \a applyNone.
    template <typename Model, typename T, typename Apply, typename IsNone, typename ApplyNone>
    void take(Model* model, ValueOperation<T>* listing, Apply apply, IsNone isNone, ApplyNone applyNone)
    {
        Q_EMIT model->refreshingChanged();
        const quint64 sent = generation;
        auto ended = [this, model] {
            refresher.ended();
            if (!refresher.isQuerying())
                Q_EMIT model->refreshingChanged();
        };
        auto answered = [this, model, ended](const std::function<void()>& applyAnswer) {
            const auto before = rows.size();
            applyAnswer();
            if (before != rows.size())
                Q_EMIT model->countChanged();
            if (!errorString.isEmpty()) {
                errorString.clear();
                Q_EMIT model->errorStringChanged();
            }
            Q_EMIT model->refreshed();
            ended();
        };
        listing->then(
            model,
            [this, sent, answered, apply](const T& answer) {
                if (sent == generation)
                    answered([&] { apply(answer); });
            },
            [this, model, sent, ended, answered, isNone, applyNone](const ClientError& error) {
                if (sent != generation)
                    return;
                if (isNone(error)) {
                    answered(applyNone);
                    return;
                }
                errorString = error.errorString();
                Q_EMIT model->errorStringChanged();
                Q_EMIT model->refreshFailed(error);
                ended();
            });
    }
    QVector<Row> rows;
    QString errorString;
    Refresher refresher;
    /// Counts the resets: an answer for an earlier target is dropped.
    quint64 generation = 0;
};

} // namespace Detail
} // namespace Cli
} // namespace Srv
