cluster
INSERT INTO `cluster` VALUES (1,'tesk01','198.51.100.12'),(2,'it\'s (standby)','x)y,(z'),(3,'C:\\','a\\\'b)');
INSERT INTO `cluster` VALUES (4,NULL,'-1');
INSERT INTO `cluster_server_node` VALUES (1,1,'sbc','192.0.2.12','11.sbc.tesk.test,198.51.100.12');
