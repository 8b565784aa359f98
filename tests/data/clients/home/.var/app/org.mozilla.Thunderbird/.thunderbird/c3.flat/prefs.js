user_pref("mail.server.server7.hostname", "pop.flat.example.org");
user_pref("mail.server.server7.name", "Flatpak");
user_pref("mail.server.server7.socketType", 3);
user_pref("mail.server.server7.type", "pop3");
user_pref("mail.server.server7.userName", "dora");
