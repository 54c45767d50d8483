"""Stored documents: TaskTemplate, TemplateAudit."""

from mongoengine import BooleanField, DateTimeField, DictField, EmbeddedDocumentField, ListField, MapField, StringField

from drovik.vqdrovik.database.mapping.base import Document, EmbeddedDocument, ParameterValue, _utcnow
from drovik.vqdrovik.database.mapping.task import ParametersMeta


class TaskTemplate(Document):
    meta = {'collection': 'task_template', 'indexes': ['task.type', 'author', 'shared_with', 'favorites']}

    class Time(EmbeddedDocument):
        created = DateTimeField(db_field='ct', default=_utcnow, required=True)  # date of template creation
        updated = DateTimeField(db_field='up', default=_utcnow, required=True)  # date of last template last update

    class Task(EmbeddedDocument):

        class ParameterMeta(ParametersMeta.ParameterMeta):
            hide = BooleanField(default=False)  # the field is hidden
            filter = DictField()  # filter for parameter
            default_from_code = BooleanField(default=True)  # get default value from code
            value = ParameterValue()  # parameter value

        input_parameters = ListField(EmbeddedDocumentField(ParameterMeta))  # custom parameters meta information
        common_parameters = ListField(EmbeddedDocumentField(ParameterMeta))  # common parameters meta information
        requirements = ListField(EmbeddedDocumentField(ParameterMeta))  # requirements meta information
        type = StringField(required=True)  # task type

    alias = StringField(primary_key=True)  # template alias
    author = StringField(required=True)  # template author
    status = StringField(required=True)  # template status
    description = StringField(default="")  # template description
    shared_with = ListField(StringField(), default=list)  # list of users or groups, who can edit template
    favorites = ListField(StringField())  # users who have the template among their favourites
    task = EmbeddedDocumentField(Task, default=Task)  # task information
    time = EmbeddedDocumentField(Time, default=Time)  # time properties


class TemplateAudit(Document):
    meta = {'collection': 'template_audit', 'indexes': ['template_alias', 'date', 'author']}

    class ChangedField(EmbeddedDocument):
        old = EmbeddedDocumentField(ParametersMeta.ParameterMeta)  # old field info
        new = EmbeddedDocumentField(ParametersMeta.ParameterMeta)  # new field info

    class ChangedProperty(EmbeddedDocument):
        old = ParameterValue()  # old property info
        new = ParameterValue()  # new property info

    template_alias = StringField(db_field='ta', required=True)  # alias of template
    date = DateTimeField(db_field='dt', required=True, default=_utcnow)  # date and time of template update
    author = StringField(db_field='a')  # the entry author
    input_parameters = ListField(EmbeddedDocumentField(ChangedField), default=list)  # changed input parameters
    common_parameters = ListField(EmbeddedDocumentField(ChangedField), default=list)  # changed common parameters
    requirements = ListField(EmbeddedDocumentField(ChangedField), default=list)  # changed requirements
    properties = MapField(EmbeddedDocumentField(ChangedProperty), default=dict)  # changed template properties
