"""Stored documents: State."""

from mongoengine import BinaryField, BooleanField, DateTimeField, EmbeddedDocumentField, FloatField, ListField, StringField

from drovik.vqdrovik.database.mapping.base import Document, EmbeddedDocument, _utcnow


class State(Document):
    meta = {'collection': 'state'}

    class Shard(EmbeddedDocument):
        name = StringField(min_length=1)  # shard name
        updated = DateTimeField(required=True, default=_utcnow)  # time of last information update
        shard_cpu_updated = DateTimeField()  # time of last information update
        shard_cpu_usage = FloatField(default=0)  # cpu usage on host
        information = BinaryField()  # shard information
        shard_reloaded_ts = DateTimeField()  # time of the last reload
        replicaset = StringField()  # replica set id

        @property
        def info(self):
            """The shard's information (plain data only)."""
            from drovik.common.data import loads_plain
            return loads_plain(self.information) if self.information else None

        def update_info(self, info):
            import pickle
            self.information = pickle.dumps(info, protocol=2)

    name = StringField(primary_key=True, min_length=1)  # first part of the server host's fully qualified domain name
    updated = DateTimeField(required=True, default=_utcnow)  # time of last information update
    cpu_updated = DateTimeField()  # time of last information update
    api_enabled = BooleanField(required=True, default=True)  # enabled api on host
    cpu_usage = FloatField(default=0)  # cpu usage on host
    shards_info = ListField(EmbeddedDocumentField(Shard))  # shards information

    @property
    def shards(self):
        return {shard.name: shard for shard in self.shards_info or ()}

    def add_shard(self, shard):
        self.shards_info = [s for s in self.shards_info or () if s.name != shard.name] + [shard]
