<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fi_FI">
<context>
    <name>QObject</name>
    <message>
        <source>Preparing to download...</source>
        <translation>Valmistellaan latausta...</translation>
    </message>
    <message>
        <source>Updating, from version </source>
        <translation>Päivitetään versiosta </translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Ladataan...</translation>
    </message>
    <message>
        <source>Downloading... this may take a moment... please wait...</source>
        <translation>Ladataan... tämä voi kestää hetken... odota hetki...</translation>
    </message>
    <message>
        <source>Unable to download </source>
        <translation>Lataus epäonnistui </translation>
    </message>
    <message>
        <source> has been downloaded.</source>
        <translation> on ladattu.</translation>
    </message>
    <message>
        <source> cannot be found.</source>
        <translation> ei löydy.</translation>
    </message>
    <message>
        <source>The old </source>
        <translation>Vanha </translation>
    </message>
    <message>
        <source> has been removed.</source>
        <translation> on poistettu.</translation>
    </message>
    <message>
        <source> cannot be removed.</source>
        <translation> ei voida poistaa.</translation>
    </message>
    <message>
        <source>The new </source>
        <translation>Uusi </translation>
    </message>
    <message>
        <source> is executable.</source>
        <translation> on suoritettava.</translation>
    </message>
    <message>
        <source> cannot be made executable.</source>
        <translation> ei voida tehdä suoritettavaksi.</translation>
    </message>
    <message>
        <source>The update is complete.</source>
        <translation>Päivitys on valmis.</translation>
    </message>
</context>
</TS>
