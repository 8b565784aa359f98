user_pref("mail.server.server1.hostname", "old.example.com");
user_pref("mail.server.server1.name", "Work");
user_pref("mail.server.server1.socketType", 2);
user_pref("mail.server.server1.type", "pop3");
user_pref("mail.server.server1.userName", "bob");
