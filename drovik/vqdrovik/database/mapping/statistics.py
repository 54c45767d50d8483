"""Stored documents: Statistics, Weather."""

from mongoengine import DateTimeField, DictField, EmbeddedDocumentField, FloatField, IntField, ListField, StringField

from drovik.vqdrovik.database.mapping.base import Document, EmbeddedDocument, _utcnow


class Statistics(Document):
    meta = {'collection': 'statistics'}
    key = StringField(primary_key=True)  # service key
    updated = DateTimeField(required=True, default=_utcnow)  # date of last document update
    data = DictField(required=True)  # corresponding data


class Weather(Document):
    meta = {'collection': 'weather'}

    class Data(EmbeddedDocument):
        weather = IntField(min_value=0)  # last execution results indicator calculated according to `history` field
        history = ListField(IntField())  # last execution results
        eta = FloatField(min_value=0)  # estimated run time of the task type, computed from the recent durations
        eta_history = ListField(IntField())  # last execution durations

    type = StringField(primary_key=True)  # task type
    data = EmbeddedDocumentField(Data, required=True)  # corresponding statistics of current task type

    def update(self, execute_data, eta_data, bound, percentile):
        from drovik.common.math import percentile as _percentile
        data = self.data or Weather.Data()
        data.history = (list(data.history or ()) + list(execute_data))[-bound:]
        data.eta_history = (list(data.eta_history or ()) + list(eta_data))[-bound:]
        data.weather = sum(data.history)
        eta = _percentile(sorted(data.eta_history), percentile) if data.eta_history else 0
        data.eta = round(eta, 2) if eta and eta >= 1 else 0
        self.data = data
        return self
