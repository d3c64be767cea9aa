<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="it_IT">
<context>
    <name>QObject</name>
    <message>
        <source>Preparing to download...</source>
        <translation>Preparazione al download...</translation>
    </message>
    <message>
        <source>Updating, from version </source>
        <translation>Aggiornamento, dalla versione </translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Download...</translation>
    </message>
    <message>
        <source>Downloading... this may take a moment... please wait...</source>
        <translation>Download in corso... potrebbe richiedere un momento... attendere prego...</translation>
    </message>
    <message>
        <source>Could not load libdeltamend.so: </source>
        <translation>Impossibile caricare libdeltamend.so: </translation>
    </message>
    <message>
        <source>Unable to download </source>
        <translation>Impossibile scaricare </translation>
    </message>
    <message>
        <source> has been downloaded.</source>
        <translation> è stato scaricato.</translation>
    </message>
    <message>
        <source> cannot be found.</source>
        <translation> non è stato trovato.</translation>
    </message>
    <message>
        <source>The old </source>
        <translation>Il vecchio </translation>
    </message>
    <message>
        <source> has been removed.</source>
        <translation> è stato rimosso.</translation>
    </message>
    <message>
        <source> cannot be removed.</source>
        <translation> non può essere rimosso.</translation>
    </message>
    <message>
        <source>The new </source>
        <translation>Il nuovo </translation>
    </message>
    <message>
        <source> is executable.</source>
        <translation> è eseguibile.</translation>
    </message>
    <message>
        <source> cannot be made executable.</source>
        <translation> non può essere reso eseguibile.</translation>
    </message>
    <message>
        <source>The update is complete.</source>
        <translation>Aggiornamento completato.</translation>
    </message>
</context>
</TS>
