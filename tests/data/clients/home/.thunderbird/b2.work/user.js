user_pref("mail.server.server1.hostname", "pop.work.example.com");
user_pref("mail.server.server1.port", 1110);
