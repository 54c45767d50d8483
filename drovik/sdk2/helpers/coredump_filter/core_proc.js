$(document).ready(function () {
    $("#show-same").click(function (e) {
        e.preventDefault();
        $(".same-hash").show();
        $("#show-same").hide();
        $("#hide-same").show();
    });
    $("#hide-same").click(function (e) {
        e.preventDefault();
        $(".same-hash").hide();
        $("#hide-same").hide();
        $("#show-same").show();
    });
});
